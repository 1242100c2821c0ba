// The page of tests/gtk/gtk_last_window_test.cpp, embedded as the whole web
// interface of a build of the application. It reads its plan from
// plan.json in the application's local data folder (without one it does
// nothing) and writes files there named out.N (one per draft) and
// out.log (the appends, in order), each of the bytes the test's
// draft_bytes(size, seed) makes:
//   event     the event the writes are made in ("pagehide", "beforeunload",
//             "visibilitychange" once hidden); none: they are made when the
//             file `go` appears, without waiting for any of them
//   drafts    sizes of the drafts (seeds 0, 1, ...)
//   appends   sizes appended to out.log after them (seeds 100, 101, ...)
//   ownClose  the page closes its window itself (after setting up, or
//             right after the writes it makes on `go`)
//   spin      the event's listener never returns after the writes (with
//             exit: the page never returns after asking to end)
//   exit      instead of all that, when `go` appears the page makes the
//             drafts' and appends' writes (not awaited) and asks the
//             application to end
// Once set up (out.log made empty), it writes the file `ready`.
const Q = window.__QUORLIN__;
const ipc = window.__QUORLIN_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const bytes = (size, seed) => {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; ++i) out[i] = ((i * 31 + seed * 7) >>> 2) & 255;
  return out;
};
(async () => {
  await ipc.invoke("frontend_boot_ready", {}).catch(() => {});
  const dir = await Q.path.appLocalDataDir();
  let plan;
  try {
    plan = JSON.parse(await Q.fs.readTextFile(dir + "/plan.json"));
  } catch {
    return;
  }
  const go = async () => {
    await Q.fs.writeTextFile(dir + "/ready", "ready");
    while (!(await Q.fs.exists(dir + "/go"))) await sleep(10);
  };
  const base = dir + "/out";
  const drafts = plan.drafts.map((size, i) => bytes(size, i));
  const tail = plan.appends.map((size, i) => bytes(size, 100 + i));
  const write = () => {
    drafts.forEach((b, i) => Q.fs.writeFile(base + "." + i, b));
    tail.forEach((b) => Q.fs.writeFile(base + ".log", b, {append: true}));
  };
  const close = () => Q.window.getCurrentWindow().close();
  await Q.fs.writeTextFile(base + ".log", "");
  if (plan.exit) {
    await go();
    write();
    Q.process.exit(0);
    if (plan.spin) for (;;) {}
    return;
  }
  if (plan.event) {
    let done = false;
    window.addEventListener(plan.event, () => {
      if (done || (plan.event === "visibilitychange" && document.visibilityState !== "hidden")) return;
      done = true;
      write();
      if (plan.spin) for (;;) {}
    });
    await Q.fs.writeTextFile(dir + "/ready", "ready");
    if (plan.ownClose) close();
    return;
  }
  await go();
  write();
  if (plan.ownClose) close();
})();
