// Deep links: the link the application was started with, and new links.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("deep-link", command, args);
  q.deepLink = {
    getCurrent: () => call("get_current"),
    onOpenUrl: (handler) => q.event.listen("deep-link://new-url", (e) => handler(e.payload)),
  };
})();
