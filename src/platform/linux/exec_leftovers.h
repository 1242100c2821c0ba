// What a relaunch's exec would pass from the old image to the new one and
// must not: the descriptors the old image opened without close-on-exec
// (WebKit's among them), and its children (the network process, the web
// processes' bwrap sandboxes), which stay the process's children across
// exec and, never waited for by the new image, would stay zombies.
#pragma once

namespace quorlin::platform {

// Just before a relaunch's exec: every descriptor from 3 on is marked
// close-on-exec (one to pass on is unmarked after this), the children that
// have ended are reaped, and the open-file limit is the starter's again
// (starter_settings.h), which the new image notes as its starter's.
void leave_nothing_for_exec();

// At the program's first step, before it starts any process: the children
// it has then are a previous image's (they end as their connections to it
// closed at the exec). Each is reaped as it ends, on a thread of its own.
void reap_previous_image_children();

}  // namespace quorlin::platform
