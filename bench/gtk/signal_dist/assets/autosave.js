// A page that autosaves a large document, embedded as the whole web
// interface of a build of the application, for tests/gtk/gtk_signal_test.cpp
// and bench/gtk/measure_signals.sh. It reads its plan from plan.json in the
// application's local data folder (without one it does nothing):
//   size    the document's size in bytes
//   every   a save starts this many milliseconds after the last one started
//           (or at once when that one took longer); each is awaited
//   draft   the size of the draft written (not awaited) as the page goes
//   event   the event the draft is written in ("pagehide" or "beforeunload")
//   spin    the event's listener never returns after the draft
//   images  instead of saving: the page holds these images (paths), then
//           writes held, then writes waiting.bin (`size` bytes, seed 7)
//           without awaiting it: with the images holding nearly all of the
//           pages' memory, it waits for room
//   open    before saving: a file the page opens with the user's default
//           application (opener.openPath), then writes "opened" (or
//           "failed" with the error)
//   relaunch  each boot counts itself in boots; on the first (true), or on
//           each of the first N (a number), once a file named go is in the
//           folder (looked for before each save), the page writes asked,
//           then asks for a relaunch
// Save N writes document.bin, N % 128 its seed, then, once answered ok,
// N into saved; the draft is draft.bin with seed 200. A file of seed S and
// size Z holds the bytes ((i * 31 + S * 7) >>> 2) & 255 for i < Z.
const Q = window.__QUORLIN__;
const ipc = window.__QUORLIN_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The pattern repeats every 1024 bytes: one block, then doubled copies.
const bytes = (size, seed) => {
  const out = new Uint8Array(size);
  for (let i = 0; i < Math.min(size, 1024); ++i) out[i] = ((i * 31 + seed * 7) >>> 2) & 255;
  for (let have = Math.min(size, 1024); have < size; have *= 2) out.copyWithin(have, 0, Math.min(have, size - have));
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
  const draft = bytes(plan.draft, 200);
  let wrote = false;
  window.addEventListener(plan.event, () => {
    if (wrote) return;
    wrote = true;
    Q.fs.writeFile(dir + "/draft.bin", draft);
    if (plan.spin) for (;;) {}
  });
  if (plan.open) {
    try {
      await Q.opener.openPath(plan.open);
      await Q.fs.writeTextFile(dir + "/opened", "ok");
    } catch (e) {
      await Q.fs.writeTextFile(dir + "/failed", String(e)).catch(() => {});
      return;
    }
  }
  let boots = 0;
  if (plan.relaunch) {
    boots = 1 + Number(await Q.fs.readTextFile(dir + "/boots").catch(() => "0"));
    await Q.fs.writeTextFile(dir + "/boots", String(boots));
  }
  if (plan.images) {
    const held = [];
    for (const path of plan.images) held.push(await Q.image.Image.fromPath(path));
    await Q.fs.writeTextFile(dir + "/held", String(held.length));
    Q.fs.writeFile(dir + "/waiting.bin", bytes(plan.size, 7));
    return;
  }
  for (let n = 1; ; ++n) {
    if (boots >= 1 && boots <= Number(plan.relaunch) && (await Q.fs.exists(dir + "/go"))) {
      await Q.fs.writeTextFile(dir + "/asked", "1");
      Q.process.relaunch();
      boots = 0;
    }
    const started = performance.now();
    const doc = bytes(plan.size, n % 128);
    try {
      await Q.fs.writeFile(dir + "/document.bin", doc);
      await Q.fs.writeTextFile(dir + "/saved", String(n));
    } catch (e) {
      await Q.fs.writeTextFile(dir + "/failed", String(e)).catch(() => {});
      return;
    }
    await sleep(Math.max(0, plan.every - (performance.now() - started)));
  }
})();
