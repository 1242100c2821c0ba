// The measurement page of bench/gtk/measure_page.sh: the first window
// drives, the second asks app.getVersion() every 50 ms and reports its
// longest wait on request. The results go to result.json in the
// application's local data folder.
const Q = window.__QUORLIN__;
const ipc = window.__QUORLIN_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function watcher() {
  let longest = 0;
  await Q.event.listen("measure://reset", () => { longest = 0; });
  await Q.event.listen("measure://ask", () => { Q.event.emit("measure://longest", longest); });
  (async () => {
    for (;;) {
      const start = performance.now();
      try { await Q.app.getVersion(); } catch (e) {}
      longest = Math.max(longest, performance.now() - start);
      await sleep(50);
    }
  })();
  for (let i = 0; i < 20; ++i) { await Q.event.emit("measure://watching", true); await sleep(200); }
}
async function driver() {
  let watching = false, answer = null;
  await Q.event.listen("measure://watching", () => { watching = true; });
  await Q.event.listen("measure://longest", (e) => { answer = e.payload; });
  await ipc.invoke("open_new_window", {});
  while (!watching) await sleep(100);
  const dir = await Q.path.appLocalDataDir();
  await Q.fs.mkdir(dir, {recursive: true}).catch(() => {});
  const results = {};
  const big = "x".repeat(128 * 1024 * 1024);
  const bytes = new Uint8Array(64 * 1024 * 1024);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 2654435761) >>> 24;
  const phase = async (name, fn) => {
    await sleep(3000);
    await Q.event.emit("measure://reset", null);
    await sleep(200);
    const t0 = Date.now(), start = performance.now();
    let out;
    try { out = await fn(); } catch (e) { out = "error: " + String(e); }
    const ms = performance.now() - start, t1 = Date.now();
    await sleep(1500);
    answer = null;
    await Q.event.emit("measure://ask", null);
    while (answer === null) await sleep(20);
    results[name] = {out: String(out).slice(0, 120), ms: Math.round(ms), longestWait: Math.round(answer), t0, t1};
  };
  await phase("args128", () => ipc.invoke("plugin:app|version", {pad: big}));
  await phase("command128", () => ipc.invoke(big, {}));
  await phase("straightWrongKey128", async () => {
    try {
      await window.webkit.messageHandlers.quorlin.postMessage({key: "guess", cmd: big, origin: location.origin, args: "{}"});
      return "posted";
    } catch (e) { return "cannot post: " + e.name; }
  });
  await phase("channelCommand128", () => new Promise((resolve) => {
    let to = null;
    window.addEventListener("quorlin-bridge:reply-to", (e) => { to = e.detail; });
    window.addEventListener("quorlin-bridge:reply", function got(e) {
      if (to !== "777777") return;
      window.removeEventListener("quorlin-bridge:reply", got);
      resolve(JSON.parse(e.detail).error);
    });
    window.dispatchEvent(new CustomEvent("quorlin-bridge:call", {detail: "777777 " + big.length + " 2 -\n" + big + "{}"}));
  }));
  const largeArgs = {pad: "x".repeat(64 * 1024 * 1024 - 64 - '{"pad":""}'.length)};
  await phase("args64less64", () => ipc.invoke("plugin:app|version", largeArgs));
  const euros = {pad: "\u20ac".repeat(64 * 1024 * 1024)};
  await phase("euros64Mi", () => ipc.invoke("plugin:app|version", euros));
  await phase("write64", async () => {
    await Q.fs.writeFile(dir + "/write64.bin", bytes);
    return "written";
  });
  await phase("write64readBack", async () => {
    const back = await Q.fs.readFile(dir + "/write64.bin");
    if (back.length !== bytes.length) return "length " + back.length;
    for (let i = 0; i < bytes.length; ++i) if (back[i] !== bytes[i]) return "differs at " + i;
    return "exact";
  });
  await phase("menu512", async () => {
    const call = (c, a) => ipc.invoke("plugin:menu|" + c, a);
    const items = [];
    for (let i = 0; i < 512; ++i) items.push((await call("new", {kind: "MenuItem", options: {text: "Item " + i}}))[0]);
    const hidden = (await call("new", {kind: "MenuItem", options: {text: "Hidden"}}))[0];
    const [menu] = await call("new", {kind: "Menu", options: {items}});
    await call("set_as_window_menu", {rid: menu});
    await sleep(1000);
    await Q.event.emit("measure://reset", null);
    const start = performance.now();
    const sent = [];
    for (let i = 0; i < 256; ++i) {
      sent.push(call("set_text", {rid: hidden, text: "Hidden " + i}));
      sent.push(call("set_text", {rid: items[i], text: "Changed " + i}));
    }
    const answers = await Promise.allSettled(sent);
    return answers.filter((a) => a.status === "fulfilled").length + " answered in " + Math.round(performance.now() - start) + " ms";
  });
  await Q.fs.writeTextFile(dir + "/result.json", JSON.stringify(results) + "\n");
}
if (Q && ipc) {
  if (localStorage.getItem("measure-driver") === null) {
    localStorage.setItem("measure-driver", "taken");
    driver().catch(async (e) => {
      const dir = await Q.path.appLocalDataDir();
      await Q.fs.writeTextFile(dir + "/result.json", JSON.stringify({failed: String(e)}));
    });
  } else {
    watcher();
  }
}
