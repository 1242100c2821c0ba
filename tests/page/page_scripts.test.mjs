// The page scripts in a fresh context per case, on a fake transport that
// records every call and answers from a table.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";

const dir = process.env.QUORLIN_PAGE_DIR;
const ORDER = ["core", "deep_link", "dialog", "fs", "global_shortcut", "log", "notification", "opener", "process", "sql", "store", "updater"];
const scripts = ORDER.map((n) => [n, fs.readFileSync(path.join(dir, n + ".js"), "utf8")]);

// The documented keys: "facility|command" -> row.
function documentedKeys() {
  const text = fs.readFileSync(process.env.QUORLIN_PAGE_DOC, "utf8");
  const table = text.split("<!-- keys -->")[1].split("<!-- /keys -->")[0];
  const keys = new Map();
  for (const line of table.split("\n")) {
    const cells = line.split("|").map((c) => c.trim());
    if (cells.length < 6 || cells[1] === "facility" || cells[1].startsWith("-")) continue;
    keys.set(cells[1] + "|" + cells[2], { page: cells[3] });
  }
  return keys;
}

function page(answer = () => null) {
  const calls = [];
  const subscribers = [];
  const listeners = {};
  const ipc = {
    invoke(cmd, args, payload) {
      calls.push({ cmd, args, payload: payload === undefined ? undefined : Array.from(payload) });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    subscribe(h) {
      subscribers.push(h);
    },
    deliver(name, payload) {
      for (const h of subscribers) h(name, payload);
    },
  };
  Object.freeze(ipc);  // read-only, as the web view's transport is
  const sandbox = {
    __QUORLIN_IPC__: ipc,
    console,
    URL,
    TextEncoder,
    ArrayBuffer,
    Uint8Array,
    Promise,
    location: { href: "https://quorlin-app.localhost/" },
    addEventListener(type, h) {
      (listeners[type] ||= []).push(h);
    },
    Notification: function Native() {},
    alert: () => {
      throw new Error("page alert");
    },
    confirm: () => {
      throw new Error("page confirm");
    },
  };
  sandbox.window = sandbox;
  const context = vm.createContext(sandbox);
  for (const [name, text] of scripts) vm.runInContext(text, context, { filename: name + ".js" });
  return { q: sandbox.__QUORLIN__, win: sandbox, ipc, calls, listeners };
}
const tick = () => new Promise((r) => setImmediate(r));
// Objects made in the page's context compare by their JSON form.
const plain = (x) => JSON.parse(JSON.stringify(x));

// [expression on q, key, arguments]. Resources are made with rid 7.
const CASES = [
  ["q.app.getName()", "app|name", {}],
  ["q.app.getVersion()", "app|version", {}],
  ["q.app.getIdentifier()", "app|identifier", {}],
  ["q.app.getBundleType()", "app|bundle_type", {}],
  ["q.app.getFrameworkVersion()", "app|framework_version", {}],
  ["q.app.supportsMultipleWindows()", "app|supports_multiple_windows", {}],
  ["q.app.registerListener('back')", "app|register_listener", { event: "back" }],
  ["q.app.removeListener('back', 3)", "app|remove_listener", { event: "back", id: 3 }],
  ["q.deepLink.getCurrent()", "deep-link|get_current", {}],
  ["q.dialog.message('hi', {title: 'T', kind: 'info'})", "dialog|message", { message: "hi", title: "T", kind: "info", buttons: null }],
  ["q.dialog.open({multiple: true})", "dialog|open", { options: { multiple: true } }],
  ["q.dialog.save({defaultPath: 'a.txt'})", "dialog|save", { options: { defaultPath: "a.txt" } }],
  ["q.event.emit('e1', {a: 1})", "event|emit", { event: "e1", payload: { a: 1 } }],
  ["q.event.emitTo('main', 'e1', 2)", "event|emit_to", { target: "main", event: "e1", payload: 2 }],
  ["q.event.listen('e1', () => {})", "event|listen", { event: "e1" }],
  ["q.event.listen('e1', () => {}).then((u) => u())", "event|unlisten", { event: "e1", eventId: 7 }],
  ["q.fs.exists('/d/a', {baseDir: 'AppData'})", "fs|exists", { path: "/d/a", options: { baseDir: "AppData" } }],
  ["q.fs.mkdir('/d/a', {recursive: true})", "fs|mkdir", { path: "/d/a", options: { recursive: true } }],
  ["q.fs.open('/d/a', {read: true})", "fs|open", { path: "/d/a", options: { read: true } }],
  ["q.fs.readDir('/d')", "fs|read_dir", { path: "/d", options: {} }],
  ["q.fs.readFile('/d/a')", "fs|read_file", { path: "/d/a", options: {} }],
  ["q.fs.readTextFile('/d/a')", "fs|read_text_file", { path: "/d/a", options: {} }],
  ["q.fs.readTextFileLines('/d/a')", "fs|read_text_file_lines", { path: "/d/a", options: {} }],
  ["q.fs.readTextFileLines('/d/a').then((it) => it.next())", "fs|read_text_file_lines_next", { rid: 7 }],
  // A write's data goes beside its arguments as bytes; a plain list as `data`.
  ["q.fs.open('/d/a').then((f) => f.write('hi'))", "fs|write", { rid: 7 }, [104, 105]],
  ["q.fs.writeFile('/d/a', new Uint8Array([1, 2]))", "fs|write_file", { path: "/d/a", options: {} }, [1, 2]],
  ["q.fs.writeTextFile('/d/a', 'é')", "fs|write_file", { path: "/d/a", options: {} }, [0xc3, 0xa9]],
  ["q.fs.writeFile('/d/a', [3, 4])", "fs|write_file", { data: [3, 4], path: "/d/a", options: {} }],
  ["q.image.Image.fromBytes([137, 80])", "image|from_bytes", { bytes: [137, 80] }],
  ["q.image.Image.fromPath('/d/i.png')", "image|from_path", { path: "/d/i.png" }],
  ["q.image.Image.new([1, 2, 3, 4], 1, 1)", "image|new", { rgba: [1, 2, 3, 4], width: 1, height: 1 }],
  ["q.image.Image.fromPath('/x').then((i) => i.rgba())", "image|rgba", { rid: 7 }],
  ["q.image.Image.fromPath('/x').then((i) => i.size())", "image|size", { rid: 7 }],
  ["q.image.Image.fromPath('/x').then((i) => i.close())", "resources|close", { rid: 7 }],
  ["q.menu.Menu.new({id: 'm'})", "menu|new", { kind: "Menu", options: { id: "m" } }],
  ["q.menu.Menu.default()", "menu|create_default", {}],
  ["q.menu.Menu.new().then((m) => m.append([new q.core.Resource(9)]))", "menu|append", { rid: 7, items: [9] }],
  ["q.menu.Menu.new().then((m) => m.prepend(new q.core.Resource(9)))", "menu|prepend", { rid: 7, items: [9] }],
  ["q.menu.Menu.new().then((m) => m.insert([9], 1))", "menu|insert", { rid: 7, items: [9], position: 1 }],
  ["q.menu.Menu.new().then((m) => m.remove(new q.core.Resource(9)))", "menu|remove", { rid: 7, item: 9 }],
  ["q.menu.Menu.new().then((m) => m.removeAt(0))", "menu|remove_at", { rid: 7, position: 0 }],
  ["q.menu.Menu.new().then((m) => m.items())", "menu|items", { rid: 7 }],
  ["q.menu.Menu.new().then((m) => m.get('x'))", "menu|get", { rid: 7, id: "x" }],
  ["q.menu.Menu.new().then((m) => m.popup(null, 'main'))", "menu|popup", { rid: 7, window: "main", at: null }],
  ["q.menu.Menu.new().then((m) => m.setAsAppMenu())", "menu|set_as_app_menu", { rid: 7 }],
  ["q.menu.Menu.new().then((m) => m.setAsWindowMenu('main'))", "menu|set_as_window_menu", { rid: 7, window: "main" }],
  ["q.menu.Submenu.new().then((m) => m.setAsHelpMenuForNSApp())", "menu|set_as_help_menu_for_nsapp", { rid: 7 }],
  ["q.menu.Submenu.new().then((m) => m.setAsWindowsMenuForNSApp())", "menu|set_as_windows_menu_for_nsapp", { rid: 7 }],
  ["q.menu.CheckMenuItem.new().then((m) => m.isChecked())", "menu|is_checked", { rid: 7 }],
  ["q.menu.CheckMenuItem.new().then((m) => m.setChecked(true))", "menu|set_checked", { rid: 7, checked: true }],
  ["q.menu.MenuItem.new().then((m) => m.isEnabled())", "menu|is_enabled", { rid: 7 }],
  ["q.menu.MenuItem.new().then((m) => m.setEnabled(false))", "menu|set_enabled", { rid: 7, enabled: false }],
  ["q.menu.MenuItem.new().then((m) => m.setAccelerator('Ctrl+K'))", "menu|set_accelerator", { rid: 7, accelerator: "Ctrl+K" }],
  ["q.menu.IconMenuItem.new().then((m) => m.setIcon(new q.core.Resource(9)))", "menu|set_icon", { rid: 7, icon: 9 }],
  ["q.menu.MenuItem.new().then((m) => m.setText('A'))", "menu|set_text", { rid: 7, text: "A" }],
  ["q.menu.MenuItem.new().then((m) => m.text())", "menu|text", { rid: 7 }],
  ["q.notification.batch([{title: 'a'}])", "notification|batch", { notifications: [{ title: "a" }] }],
  ["q.notification.cancel([1])", "notification|cancel", { notifications: [1] }],
  ["q.notification.checkPermissions()", "notification|check_permissions", {}],
  ["q.notification.createChannel({id: 'c', name: 'C'})", "notification|create_channel", { id: "c", name: "C" }],
  ["q.notification.removeChannel('c')", "notification|delete_channel", { id: "c" }],
  ["q.notification.active()", "notification|get_active", {}],
  ["q.notification.pending()", "notification|get_pending", {}],
  ["q.notification.isPermissionGranted()", "notification|is_permission_granted", {}],
  ["q.notification.channels()", "notification|list_channels", {}],
  ["q.notification.sendNotification({title: 'T', body: 'B'})", "notification|notify", { options: { title: "T", body: "B" } }],
  ["q.notification.permissionState()", "notification|permission_state", {}],
  ["q.notification.registerActionTypes([{id: 'a'}])", "notification|register_action_types", { types: [{ id: "a" }] }],
  ["q.notification.onAction(() => {})", "notification|register_listener", { event: "actionPerformed" }],
  ["q.notification.removeActive([{id: 1}])", "notification|remove_active", { notifications: [{ id: 1 }] }],
  ["q.notification.onAction(() => {}).then((l) => l.unregister())", "notification|remove_listener", { event: "actionPerformed", id: 7 }],
  ["q.notification.requestPermission()", "notification|request_permission", {}],
  ["q.notification.show({title: 'T'})", "notification|show", { options: { title: "T" } }],
  ["q.opener.openPath('/d/a')", "opener|open_path", { path: "/d/a", with: null }],
  ["q.opener.openUrl('https://example.org/', 'firefox')", "opener|open_url", { url: "https://example.org/", with: "firefox" }],
  ["q.opener.revealItemInDir('/d/a')", "opener|reveal_item_in_dir", { path: "/d/a" }],
  ["q.path.basename('/a/b.txt', '.txt')", "path|basename", { path: "/a/b.txt", ext: ".txt" }],
  ["q.path.dirname('/a/b')", "path|dirname", { path: "/a/b" }],
  ["q.path.extname('/a/b.txt')", "path|extname", { path: "/a/b.txt" }],
  ["q.path.isAbsolute('a')", "path|is_absolute", { path: "a" }],
  ["q.path.join('/a', 'b')", "path|join", { paths: ["/a", "b"] }],
  ["q.path.normalize('/a/../b')", "path|normalize", { path: "/a/../b" }],
  ["q.path.resolve('/a', 'b')", "path|resolve", { paths: ["/a", "b"] }],
  ["q.path.appDataDir()", "path|resolve_directory", { directory: "AppData" }],
  ["q.path.resolveExternalBin('tool')", "path|resolve_external_bin", { path: "tool" }],
  ["q.process.exit(3)", "process|exit", { code: 3 }],
  ["q.process.relaunch()", "process|restart", {}],
  ["q.sql.load('sqlite:a.db')", "sql|load", { db: "sqlite:a.db" }],
  ["q.sql.get('sqlite:a.db').execute('INSERT INTO t VALUES ($1)', [1])", "sql|execute", { db: "sqlite:a.db", query: "INSERT INTO t VALUES ($1)", values: [1] }],
  ["q.sql.get('sqlite:a.db').select('SELECT 1')", "sql|select", { db: "sqlite:a.db", query: "SELECT 1", values: [] }],
  ["q.sql.get('sqlite:a.db').close()", "sql|close", { db: "sqlite:a.db" }],
  ["q.tray.TrayIcon.new({id: 't', tooltip: 'T'})", "tray|new", { options: { id: "t", tooltip: "T" } }],
  ["q.tray.TrayIcon.getById('t')", "tray|get_by_id", { id: "t" }],
  ["q.tray.TrayIcon.removeById('t')", "tray|remove_by_id", { id: "t" }],
  ...[
    ["setIcon(new q.core.Resource(9))", "set_icon", { icon: 9 }],
    ["setIconAsTemplate(true)", "set_icon_as_template", { asTemplate: true }],
    ["setIconTemplated(true)", "set_icon_templated", { asTemplate: true }],
    ["setIconWithAsTemplate(9, false)", "set_icon_with_as_template", { icon: 9, asTemplate: false }],
    ["setMenu(new q.core.Resource(9))", "set_menu", { menu: 9 }],
    ["setNativeIcon('n')", "set_native_icon", { name: "n" }],
    ["setShowMenuOnLeftClick(false)", "set_show_menu_on_left_click", { onLeft: false }],
    ["setShowMenuOnRightClick(true)", "set_show_menu_on_right_click", { onRight: true }],
    ["setTempDirPath('/tmp/x')", "set_temp_dir_path", { path: "/tmp/x" }],
    ["setTitle('T')", "set_title", { title: "T" }],
    ["setTooltip('T')", "set_tooltip", { tooltip: "T" }],
    ["setVisible(false)", "set_visible", { visible: false }],
    ["showMenu()", "show_menu", {}],
  ].map(([expr, cmd, args]) => [`q.tray.TrayIcon.new().then((t) => t.${expr})`, "tray|" + cmd, { rid: 7, ...args }]),
  ["q.updater.check()", "updater|check", { options: {} }],
  ["q.updater.check().then((u) => u.download())", "updater|download", { rid: 7 }],
  ["q.updater.check().then((u) => u.downloadAndInstall())", "updater|download_and_install", { rid: 7 }],
  ["q.updater.check().then((u) => u.install())", "updater|install", { rid: 7 }],
  ["q.webview.getAllWebviews()", "webview|get_all_webviews", {}],
  ["new q.webview.Webview('main').clearAllBrowsingData()", "webview|clear_all_browsing_data", { label: "main" }],
  ["new q.webview.Webview('main').toggleDevtools()", "webview|internal_toggle_devtools", { label: "main" }],
  ["new q.webviewWindow.WebviewWindow('main').position()", "webview|webview_position", { label: "main" }],
  ["q.webview.getCurrentWebview().size()", "webview|webview_size", { label: null }],
  ["q.window.getAllWindows()", "window|get_all_windows", {}],
  ["q.window.availableMonitors()", "window|available_monitors", { label: null }],
  ["q.window.monitorFromPoint(5, 6)", "window|monitor_from_point", { label: null, x: 5, y: 6 }],
  ["new q.window.Window('m').setSize(new q.dpi.LogicalSize(3, 4))", "window|set_size", { label: "m", value: { type: "Logical", width: 3, height: 4 } }],
  ["new q.window.Window('m').setPosition(new q.dpi.PhysicalPosition(1, 2))", "window|set_position", { label: "m", value: { type: "Physical", x: 1, y: 2 } }],
  ["new q.window.Window('m').setEffects({effects: []})", "window|set_effects", { label: "m", value: { effects: [] } }],
  ["new q.window.Window('m').setProgressBar({progress: 5})", "window|set_progress_bar", { label: "m", value: { progress: 5 } }],
  ...Object.entries({
    activityName: "activity_name", close: "close", currentMonitor: "current_monitor", cursorPosition: "cursor_position",
    destroy: "destroy", innerPosition: "inner_position", innerSize: "inner_size", toggleMaximize: "internal_toggle_maximize",
    isAlwaysOnTop: "is_always_on_top", isClosable: "is_closable", isDecorated: "is_decorated", isEnabled: "is_enabled",
    isFocused: "is_focused", isFullscreen: "is_fullscreen", isMaximizable: "is_maximizable", isMaximized: "is_maximized",
    isMinimizable: "is_minimizable", isMinimized: "is_minimized", isResizable: "is_resizable", isVisible: "is_visible",
    outerPosition: "outer_position", outerSize: "outer_size", primaryMonitor: "primary_monitor", scaleFactor: "scale_factor",
    sceneIdentifier: "scene_identifier", setFocus: "set_focus", show: "show", startDragging: "start_dragging",
    theme: "theme", title: "title", unminimize: "unminimize",
  }).map(([m, cmd]) => [`q.window.getCurrentWindow().${m}()`, "window|" + cmd, { label: null }]),
  // Namespaces whose every call the access record refuses: their calls still go out.
  ["q.globalShortcut.register('Ctrl+K')", "global-shortcut|register", { shortcuts: ["Ctrl+K"] }],
  ["q.log.info('x')", "log|log", { level: 3, message: "x" }],
  ["q.store.load('s.json')", "store|load", { path: "s.json", options: {} }],
];

// Answers for the calls that make resources, so that chained cases run.
function answers(cmd) {
  if (/\|(new|create_default)$/.test(cmd)) return [7, "id7"];
  if (cmd === "plugin:updater|check") return { rid: 7, version: "2.0.0" };
  if (/get_all_(windows|webviews)$/.test(cmd)) return [];
  if (/\|(open|read_text_file_lines|from_path|listen|register_listener)$/.test(cmd)) return 7;
  return null;
}

test("every function calls its documented key with its arguments", async () => {
  const documented = documentedKeys();
  for (const [expr, key, args, payload] of CASES) {
    const p = page(answers);
    await vm.runInContext(expr, vm.createContext(Object.assign(p.win, { q: p.q })));
    await tick();
    const made = p.calls.filter((c) => c.cmd === "plugin:" + key);
    assert.ok(made.length > 0, expr + " calls " + key);
    assert.deepEqual(plain(made[made.length - 1].args), args, expr);
    assert.deepEqual(made[made.length - 1].payload, payload, expr + " sends its bytes beside the arguments");
    if (!["global-shortcut", "log", "store"].includes(key.split("|")[0])) assert.ok(documented.has(key), key + " is documented");
  }
  // Every documented key with a page function is exercised above.
  const called = new Set(CASES.map((c) => c[1]));
  for (const [key, row] of documented) {
    if (row.page !== "—") assert.ok(called.has(key), key + " has a case");
  }
  assert.equal(documented.size, 152);
});

test("the global object has the namespaces, in script order", () => {
  const { q } = page();
  assert.deepEqual(Object.keys(q), [
    "app", "core", "dpi", "event", "image", "menu", "mocks", "path", "tray", "webview", "webviewWindow", "window",
    "deepLink", "dialog", "fs", "globalShortcut", "log", "notification", "opener", "process", "sql", "store", "updater",
  ]);
});

test("scripts do nothing without the transport or the global object", () => {
  const sandbox = { console };
  sandbox.window = sandbox;
  const context = vm.createContext(sandbox);
  for (const [name, text] of scripts) vm.runInContext(text, context, { filename: name });
  assert.equal(sandbox.__QUORLIN__, undefined);
});

test("events: delivered to the handlers of their name until unlistened", async () => {
  let next = 1;
  const p = page((cmd) => (cmd === "plugin:event|listen" ? next++ : null));
  const got = [];
  const unlisten = await p.q.event.listen("a", (e) => got.push(["a", e.id, e.payload]));
  await p.q.event.once("a", (e) => got.push(["once", e.id, e.payload]));
  p.ipc.deliver("b", 0);
  p.ipc.deliver("a", 1);
  p.ipc.deliver("a", 2);
  await unlisten();
  p.ipc.deliver("a", 3);
  assert.deepEqual(got, [["a", 1, 1], ["once", 2, 1], ["a", 1, 2]]);
  assert.deepEqual(p.calls.filter((c) => c.cmd === "plugin:event|unlisten").map((c) => c.args.eventId), [2, 1]);
});

test("Notification is replaced: shows natively, reads granted, maps prompt to default", async () => {
  const p = page((cmd) => (cmd === "plugin:notification|request_permission" ? "prompt-with-rationale" : null));
  assert.equal(p.win.Notification.permission, "granted");
  new p.win.Notification("Hello", { body: "World" });
  await tick();
  assert.deepEqual(plain(p.calls[0]), { cmd: "plugin:notification|notify", args: { options: { body: "World", title: "Hello" } } });
  let seen;
  assert.equal(await p.win.Notification.requestPermission((a) => (seen = a)), "default");
  assert.equal(seen, "default");
  const q = page((cmd) => (cmd === "plugin:notification|request_permission" ? "denied" : null));
  assert.equal(await q.win.Notification.requestPermission(), "denied");
});

test("alert does not wait; confirm resolves true only for Ok", async () => {
  let answer = "Ok";
  const p = page(() => answer);
  assert.equal(p.win.alert("careful"), undefined);
  assert.deepEqual(plain(p.calls[0]), { cmd: "plugin:dialog|message", args: { message: "careful", title: null, kind: null, buttons: null } });
  assert.equal(await p.win.confirm("sure?"), true);
  assert.equal(p.calls[1].args.buttons, "OkCancel");
  answer = "Cancel";
  assert.equal(await p.win.confirm("sure?"), false);
  // A refused dialog does not surface as an unhandled rejection from alert.
  const r = page(() => {
    throw "Command plugin:dialog|message not allowed by ACL";
  });
  r.win.alert("x");
  await tick();
});

test("new-window links open through the opener; others are left to the page", async () => {
  const cases = [
    // [href, target, event fields, opened]
    ["https://example.org/a", "_blank", {}, true],
    ["http://example.org/", "", { ctrlKey: true }, true],
    ["mailto:a@example.org", "", { shiftKey: true }, true],
    ["tel:+100", "_blank", {}, true],
    ["https://example.org/", "", {}, false],
    ["file:///etc/passwd", "_blank", {}, false],
    ["quorlin://x", "_blank", {}, false],
    ["https://example.org/", "_blank", { metaKey: true }, false],
    ["https://example.org/", "_blank", { altKey: true }, false],
    ["https://example.org/", "_blank", { button: 1 }, false],
    ["https://example.org/", "_blank", { defaultPrevented: true }, false],
  ];
  for (const [href, target, fields, opened] of cases) {
    const p = page();
    const anchor = { href, target };
    let prevented = false;
    const e = Object.assign(
      { button: 0, defaultPrevented: false, target: { closest: (s) => (s === "a" ? anchor : null) }, preventDefault: () => (prevented = true) },
      fields,
    );
    for (const h of p.listeners.click) h(e);
    await tick();
    assert.equal(prevented, opened, href + JSON.stringify(fields));
    assert.deepEqual(plain(p.calls), opened ? [{ cmd: "plugin:opener|open_url", args: { url: href.startsWith("http://example.org") ? "http://example.org/" : href, with: null } }] : [], href);
  }
});

test("answers come back converted; errors reject", async () => {
  const p = page((cmd) => {
    if (cmd === "plugin:fs|read_file") return [1, 2, 3];
    if (cmd === "plugin:fs|read_text_file_lines") return 7;
    if (cmd === "plugin:fs|read_text_file_lines_next") {
      throw "forbidden path: /x";
    }
    return null;
  });
  const data = await p.q.fs.readFile("/d/a");
  assert.ok(data instanceof p.win.Uint8Array || data.constructor.name === "Uint8Array");
  assert.deepEqual(Array.from(data), [1, 2, 3]);
  // An image's pixels come as bytes (taken as they are) or, from a mock, as
  // a list: a Uint8Array either way.
  const pixels = new Uint8Array([9, 8, 7, 6]);
  for (const given of [pixels, [9, 8, 7, 6]]) {
    const i = page((cmd) => (cmd === "plugin:image|rgba" ? given : 7));
    const got = await (await i.q.image.Image.fromPath("/x")).rgba();
    assert.ok(got instanceof Uint8Array);
    assert.deepEqual(Array.from(got), [9, 8, 7, 6]);
    if (given === pixels) assert.equal(got, pixels);
  }
  const lines = await p.q.fs.readTextFileLines("/d/a");
  await assert.rejects(lines.next(), (e) => e === "forbidden path: /x");
  let n = 0;
  const r = page((cmd) => (cmd === "plugin:fs|read_text_file_lines_next" ? (n++ < 2 ? "l" + n : null) : 7));
  const got = [];
  for await (const line of await r.q.fs.readTextFileLines("/d/a")) got.push(line);
  assert.deepEqual(got, ["l1", "l2"]);
});

test("menu item actions run when the native side reports the item", async () => {
  const p = page((cmd) => (cmd === "plugin:menu|new" ? [4, "save"] : null));
  const seen = [];
  await p.q.menu.MenuItem.new({ id: "save", text: "Save", action: (id) => seen.push(id) });
  assert.equal(p.calls[0].args.options.action, undefined);
  p.ipc.deliver("menu://activated", { id: "other" });
  p.ipc.deliver("menu://activated", { id: "save" });
  assert.deepEqual(seen, ["save"]);
});

test("mocks answer calls in the page until cleared", async () => {
  const p = page(() => "native");
  p.q.mocks.mockIPC((cmd) => "mock:" + cmd);
  assert.equal(await p.q.app.getName(), "mock:plugin:app|name");
  p.q.mocks.clearMocks();
  assert.equal(await p.q.app.getName(), "native");
});
