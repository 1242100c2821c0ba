// The page of tests/gtk/gtk_deep_link_end_test.cpp, embedded as the whole
// web interface of a build of the application. It reads its plan from
// plan.json in the application's local data folder (without one it does
// nothing):
//   end   what the first boot asks for once a file named go is in the
//         folder ("relaunch" or "exit"); it writes asked first
//   hold  milliseconds its pagehide listener holds the page's going, a
//         write sent every 200 ms meanwhile (as a page that saves there)
// Each boot counts itself in boots and notes, in boot-N.json, the current
// link it found ({"current": ..., "events": [[EVENT, PAYLOAD], ...]}) and
// every deep-link://new-url and deep-link-auth event it got, rewritten at
// each event.
const Q = window.__QUORLIN__;
const ipc = window.__QUORLIN_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await ipc.invoke("frontend_boot_ready", {}).catch(() => {});
  const dir = await Q.path.appLocalDataDir();
  let plan;
  try {
    plan = JSON.parse(await Q.fs.readTextFile(dir + "/plan.json"));
  } catch {
    return;
  }
  const boot = 1 + Number(await Q.fs.readTextFile(dir + "/boots").catch(() => "0"));
  await Q.fs.writeTextFile(dir + "/boots", String(boot));
  const seen = {current: null, events: []};
  let noted = false;
  const note = () => noted && Q.fs.writeTextFile(dir + "/boot-" + boot + ".json", JSON.stringify(seen));
  for (const name of ["deep-link://new-url", "deep-link-auth"]) {
    await Q.event.listen(name, (e) => {
      seen.events.push([name, e.payload]);
      note();
    });
  }
  seen.current = await Q.deepLink.getCurrent();
  noted = true;
  await note();
  window.addEventListener("pagehide", () => {
    const until = performance.now() + plan.hold;
    for (let last = 0; performance.now() < until;) {
      if (performance.now() - last < 200) continue;
      last = performance.now();
      Q.fs.writeTextFile(dir + "/held", String(boot));
    }
  });
  if (boot !== 1) return;
  while (!(await Q.fs.exists(dir + "/go"))) await sleep(20);
  await Q.fs.writeTextFile(dir + "/asked", plan.end);
  if (plan.end === "relaunch") Q.process.relaunch();
  else Q.process.exit(0);
})();
