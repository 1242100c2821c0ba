// The page of bench/gtk/measure_close.sh: what a page writes as its window
// closes. The driver puts close-plan.json in the application's local data
// folder; the page of the main window follows it and writes its markers and
// files there, the second window's page only says it is up.
const Q = window.__QUORLIN__;
const ipc = window.__QUORLIN_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The bytes of file `seed` of `size` (the driver makes the same).
const bytes = (size, seed) => {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; ++i) out[i] = ((i * 31 + seed * 7) >>> 2) & 255;
  return out;
};
// A small seeded generator (the driver runs the same).
const random = (seed) => () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};

async function main(dir) {
  const at = (name) => dir + "/" + name;
  if (location.pathname.startsWith("/second")) {
    await Q.fs.writeTextFile(at("second-up"), "");
    return;
  }
  const plan = JSON.parse(await Q.fs.readTextFile(at("close-plan.json")));
  const mark = (name, text) => Q.fs.writeTextFile(at(name), text === undefined ? "" : text);
  if (!plan.last) {
    await ipc.invoke("open_focus_window", {path: "/second", title: "Second"});
  }
  const write = (name, b, append) => Q.fs.writeFile(at(name), b, append ? {append: true} : undefined);
  if (plan.kind === "drafts") {
    // Drafts written in `plan.event` as the window goes, then appends.
    const drafts = plan.drafts.map((size, i) => bytes(size, i));
    const tail = plan.appends.map((size, i) => bytes(size, 100 + i));
    let done = false;
    window.addEventListener(plan.event, () => {
      if (done || (plan.event === "visibilitychange" && document.visibilityState !== "hidden")) return;
      done = true;
      drafts.forEach((b, i) => write("draft." + i, b));
      tail.forEach((b) => write("draft.log", b, true));
    });
    await mark("draft.log");
    await mark("ready");
    if (plan.close === "own") {
      await sleep(300);
      Q.window.getCurrentWindow().close();
    }
  } else if (plan.kind === "inflight") {
    // Writes and appends made without waiting as soon as the driver says
    // "go"; it closes the window a while after.
    const files = plan.writes.map((size, i) => bytes(size, i));
    const tail = plan.appends.map((size, i) => bytes(size, 100 + i));
    await mark("draft.log");
    await mark("ready");
    while (!(await Q.fs.exists(at("go")))) await sleep(2);
    files.forEach((b, i) => write("draft." + i, b));
    tail.forEach((b) => write("draft.log", b, true));
  } else if (plan.kind === "busy") {
    // Two writes and an append, then the page computes for `busy` ms.
    const a = bytes(8 * 1024 * 1024, 0), b = bytes(70 * 1024, 1);
    await mark("after.log");
    const calls = [write("draft.0", a), write("draft.1", b), Q.fs.writeTextFile(at("after.log"), "after", {append: true})];
    const until = performance.now() + plan.busy;
    let spin = 0;
    while (performance.now() < until) spin += Math.sqrt(spin + 1);
    const outcomes = await Promise.all(calls.map((p) => p.then(() => "ok", (e) => "error: " + String(e))));
    await mark("result.json", JSON.stringify(outcomes));
  } else if (plan.kind === "many") {
    // Writes and appends of 1 KiB to 8 MiB over five files, made without
    // waiting, their bytes made beforehand; at most `budget` bytes in all.
    const next = random(plan.seed);
    const calls = [];
    let total = 0;
    while (calls.length < plan.count) {
      // Each call leaves 1 KiB for each call after it.
      const room = plan.budget - total - (plan.count - calls.length - 1) * 1024;
      const size = Math.max(1024, Math.min(room, Math.round(1024 * Math.pow(8192, next()))));
      const file = Math.floor(next() * 5), append = next() < 0.4, seed = calls.length;
      total += size;
      calls.push({file, append, size, seed});
    }
    const made = calls.map((c) => bytes(c.size, c.seed));
    const sent = calls.map((c, i) => write("many." + c.file, made[i], c.append));
    const outcomes = await Promise.all(sent.map((p) => p.then(() => "ok", (e) => "error: " + String(e))));
    await mark("result.json", JSON.stringify({calls, outcomes}));
  } else if (plan.kind === "reopen") {
    // A workspace window closed and opened again at once, `rounds` times;
    // whether it is there 2 s later.
    const outcomes = [];
    const open = () => ipc.invoke("open_workspace_window", {contextKey: "w1", path: "/second", title: "W"});
    const label = await open();
    for (let round = 0; round < plan.rounds; ++round) {
      await sleep(1000);
      const closing = new Q.window.Window(label).close();
      const again = await open();
      await closing;
      await sleep(2000);
      outcomes.push({again, there: (await Q.window.getAllWindows()).map((w) => w.label).includes(label)});
    }
    await mark("result.json", JSON.stringify(outcomes));
  }
}
Q.path.appLocalDataDir().then((dir) =>
  main(dir).catch((e) => Q.fs.writeTextFile(dir + "/page-failed", String(e))));
