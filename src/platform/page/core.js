// The application's global interface for its pages: window.__QUORLIN__ with
// the namespaces app, core, dpi, event, image, menu, mocks, path, tray,
// webview, webviewWindow and window. Built only on the transport
// window.__QUORLIN_IPC__ (invoke, subscribe). Every function calls one
// command key "plugin:<facility>|<command>"; docs/page-interface.md lists
// them with their arguments and answers.
(function () {
  "use strict";
  const ipc = window.__QUORLIN_IPC__;
  if (!ipc || window.__QUORLIN__) return;

  // ---- core (the transport is read-only: mocks replace this indirection)
  // `payload`: bytes sent beside the arguments, compactly (a write's data).
  const nativeInvoke = (cmd, args, payload) => ipc.invoke(cmd, args, payload);
  let currentInvoke = nativeInvoke;
  function invoke(cmd, args, payload) {
    return currentInvoke(cmd, args === undefined ? {} : args, payload);
  }
  function call(facility, command, args, payload) {
    return invoke("plugin:" + facility + "|" + command, args, payload);
  }
  function bytes(data) {
    if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    return Array.from(data);
  }

  // A native object held by id (an image, a menu, a tray icon, an open file).
  class Resource {
    constructor(rid) {
      this.rid = rid;
    }
    close() {
      return call("resources", "close", { rid: this.rid });
    }
  }

  // ---- events: one subscription to the transport, handlers by event name
  const handlers = new Map();
  ipc.subscribe(function (name, payload) {
    const byId = handlers.get(name);
    if (!byId) return;
    for (const [id, handler] of Array.from(byId)) {
      try {
        handler({ event: name, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  });
  function forget(name, id) {
    const byId = handlers.get(name);
    if (byId) {
      byId.delete(id);
      if (byId.size === 0) handlers.delete(name);
    }
  }
  async function listen(name, handler) {
    const id = await call("event", "listen", { event: name });
    if (!handlers.has(name)) handlers.set(name, new Map());
    handlers.get(name).set(id, handler);
    return function unlisten() {
      forget(name, id);
      return call("event", "unlisten", { event: name, eventId: id });
    };
  }
  async function once(name, handler) {
    const unlisten = await listen(name, function (e) {
      unlisten();
      handler(e);
    });
    return unlisten;
  }
  function emit(name, payload) {
    return call("event", "emit", { event: name, payload: payload === undefined ? null : payload });
  }
  function emitTo(target, name, payload) {
    const label = typeof target === "string" ? target : target.label;
    return call("event", "emit_to", { target: label, event: name, payload: payload === undefined ? null : payload });
  }
  const event = { listen, once, emit, emitTo };

  // ---- dpi
  class LogicalSize {
    constructor(width, height) {
      this.type = "Logical";
      this.width = width;
      this.height = height;
    }
    toPhysical(scale) {
      return new PhysicalSize(Math.round(this.width * scale), Math.round(this.height * scale));
    }
  }
  class PhysicalSize {
    constructor(width, height) {
      this.type = "Physical";
      this.width = width;
      this.height = height;
    }
    toLogical(scale) {
      return new LogicalSize(this.width / scale, this.height / scale);
    }
  }
  class LogicalPosition {
    constructor(x, y) {
      this.type = "Logical";
      this.x = x;
      this.y = y;
    }
    toPhysical(scale) {
      return new PhysicalPosition(Math.round(this.x * scale), Math.round(this.y * scale));
    }
  }
  class PhysicalPosition {
    constructor(x, y) {
      this.type = "Physical";
      this.x = x;
      this.y = y;
    }
    toLogical(scale) {
      return new LogicalPosition(this.x / scale, this.y / scale);
    }
  }
  const dpi = { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition };

  // ---- app
  const app = {
    getName: () => call("app", "name"),
    getVersion: () => call("app", "version"),
    getIdentifier: () => call("app", "identifier"),
    getBundleType: () => call("app", "bundle_type"),
    getFrameworkVersion: () => call("app", "framework_version"),
    supportsMultipleWindows: () => call("app", "supports_multiple_windows"),
    registerListener: (name) => call("app", "register_listener", { event: name }),
    removeListener: (name, id) => call("app", "remove_listener", { event: name, id: id }),
  };

  // ---- image
  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await call("image", "new", { rgba: bytes(rgba), width: width, height: height }));
    }
    static async fromBytes(data) {
      return new Image(await call("image", "from_bytes", { bytes: bytes(data) }));
    }
    static async fromPath(path) {
      return new Image(await call("image", "from_path", { path: path }));
    }
    async rgba() {
      const answer = await call("image", "rgba", { rid: this.rid });
      return answer instanceof Uint8Array ? answer : new Uint8Array(answer);
    }
    size() {
      return call("image", "size", { rid: this.rid });
    }
  }
  const image = { Image };

  // ---- menu: menus and their items are native objects held by id
  class MenuItemBase extends Resource {
    constructor(rid, id, kind) {
      super(rid);
      this.id = id;
      this.kind = kind;
    }
    text() {
      return call("menu", "text", { rid: this.rid });
    }
    setText(text) {
      return call("menu", "set_text", { rid: this.rid, text: text });
    }
    isEnabled() {
      return call("menu", "is_enabled", { rid: this.rid });
    }
    setEnabled(enabled) {
      return call("menu", "set_enabled", { rid: this.rid, enabled: enabled });
    }
    setAccelerator(accelerator) {
      return call("menu", "set_accelerator", { rid: this.rid, accelerator: accelerator });
    }
    isChecked() {
      return call("menu", "is_checked", { rid: this.rid });
    }
    setChecked(checked) {
      return call("menu", "set_checked", { rid: this.rid, checked: checked });
    }
    setIcon(icon) {
      return call("menu", "set_icon", { rid: this.rid, icon: icon instanceof Resource ? icon.rid : icon });
    }
  }
  // Item actions by item id; the native side sends "menu://activated".
  const menuActions = new Map();
  handlers.set("menu://activated", new Map([[0, (e) => {
    const action = menuActions.get(e.payload && e.payload.id);
    if (action) action(e.payload.id);
  }]]));
  function menuOptions(options) {
    const out = Object.assign({}, options || {});
    delete out.action;
    if (Array.isArray(out.items)) out.items = out.items.map((i) => (i instanceof Resource ? i.rid : i));
    return out;
  }
  async function newItem(Cls, kind, options) {
    const [rid, id] = await call("menu", "new", { kind: kind, options: menuOptions(options) });
    if (options && typeof options.action === "function") menuActions.set(id, options.action);
    return new Cls(rid, id, kind);
  }
  function ridsOf(items) {
    return (Array.isArray(items) ? items : [items]).map((i) => (i instanceof Resource ? i.rid : i));
  }
  class Submenu extends MenuItemBase {
    static new(options) {
      return newItem(Submenu, "Submenu", options);
    }
    append(items) {
      return call("menu", "append", { rid: this.rid, items: ridsOf(items) });
    }
    prepend(items) {
      return call("menu", "prepend", { rid: this.rid, items: ridsOf(items) });
    }
    insert(items, position) {
      return call("menu", "insert", { rid: this.rid, items: ridsOf(items), position: position });
    }
    remove(item) {
      return call("menu", "remove", { rid: this.rid, item: item.rid });
    }
    removeAt(position) {
      return call("menu", "remove_at", { rid: this.rid, position: position });
    }
    items() {
      return call("menu", "items", { rid: this.rid });
    }
    get(id) {
      return call("menu", "get", { rid: this.rid, id: id });
    }
    popup(at, window) {
      return call("menu", "popup", { rid: this.rid, window: window ? window.label || window : null, at: at || null });
    }
    setAsWindowsMenuForNSApp() {
      return call("menu", "set_as_windows_menu_for_nsapp", { rid: this.rid });
    }
    setAsHelpMenuForNSApp() {
      return call("menu", "set_as_help_menu_for_nsapp", { rid: this.rid });
    }
  }
  class Menu extends Submenu {
    static new(options) {
      return newItem(Menu, "Menu", options);
    }
    static async default() {
      const [rid, id] = await call("menu", "create_default");
      return new Menu(rid, id, "Menu");
    }
    setAsAppMenu() {
      return call("menu", "set_as_app_menu", { rid: this.rid });
    }
    setAsWindowMenu(window) {
      return call("menu", "set_as_window_menu", { rid: this.rid, window: window ? window.label || window : null });
    }
  }
  class MenuItem extends MenuItemBase {
    static new(options) {
      return newItem(MenuItem, "MenuItem", options);
    }
  }
  class CheckMenuItem extends MenuItemBase {
    static new(options) {
      return newItem(CheckMenuItem, "Check", options);
    }
  }
  class IconMenuItem extends MenuItemBase {
    static new(options) {
      return newItem(IconMenuItem, "Icon", options);
    }
  }
  class PredefinedMenuItem extends MenuItemBase {
    static new(options) {
      return newItem(PredefinedMenuItem, "Predefined", options);
    }
  }
  const menu = { Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem };

  // ---- path
  const BaseDirectory = {
    AppConfig: "AppConfig", AppData: "AppData", AppLocalData: "AppLocalData", AppCache: "AppCache", AppLog: "AppLog",
    Home: "Home", Temp: "Temp", Config: "Config", Data: "Data", LocalData: "LocalData", Cache: "Cache",
    Desktop: "Desktop", Document: "Document", Download: "Download", Picture: "Picture", Audio: "Audio",
    Video: "Video", Resource: "Resource",
  };
  const path = {
    BaseDirectory,
    sep: () => "/",
    delimiter: () => ":",
    basename: (p, ext) => call("path", "basename", ext === undefined ? { path: p } : { path: p, ext: ext }),
    dirname: (p) => call("path", "dirname", { path: p }),
    extname: (p) => call("path", "extname", { path: p }),
    isAbsolute: (p) => call("path", "is_absolute", { path: p }),
    join: (...paths) => call("path", "join", { paths: paths }),
    normalize: (p) => call("path", "normalize", { path: p }),
    resolve: (...paths) => call("path", "resolve", { paths: paths }),
    resolveResource: (p) => call("path", "resolve_directory", { directory: "Resource", path: p }),
    resolveExternalBin: (name) => call("path", "resolve_external_bin", { path: name }),
  };
  for (const name of Object.keys(BaseDirectory)) {
    path[name.charAt(0).toLowerCase() + name.slice(1) + "Dir"] = () =>
      call("path", "resolve_directory", { directory: name });
  }

  // ---- tray
  class TrayIcon extends Resource {
    constructor(rid, id) {
      super(rid);
      this.id = id;
    }
    static async new(options) {
      const o = Object.assign({}, options || {});
      if (o.icon instanceof Resource) o.icon = o.icon.rid;
      if (o.menu instanceof Resource) o.menu = o.menu.rid;
      const [rid, id] = await call("tray", "new", { options: o });
      return new TrayIcon(rid, id);
    }
    static async getById(id) {
      const rid = await call("tray", "get_by_id", { id: id });
      return rid === null ? null : new TrayIcon(rid, id);
    }
    static removeById(id) {
      return call("tray", "remove_by_id", { id: id });
    }
    setIcon(icon) {
      return call("tray", "set_icon", { rid: this.rid, icon: icon instanceof Resource ? icon.rid : icon });
    }
    setMenu(m) {
      return call("tray", "set_menu", { rid: this.rid, menu: m ? m.rid : null });
    }
    setTooltip(tooltip) {
      return call("tray", "set_tooltip", { rid: this.rid, tooltip: tooltip });
    }
    setTitle(title) {
      return call("tray", "set_title", { rid: this.rid, title: title });
    }
    setVisible(visible) {
      return call("tray", "set_visible", { rid: this.rid, visible: visible });
    }
    setTempDirPath(p) {
      return call("tray", "set_temp_dir_path", { rid: this.rid, path: p });
    }
    setIconAsTemplate(asTemplate) {
      return call("tray", "set_icon_as_template", { rid: this.rid, asTemplate: asTemplate });
    }
    setIconTemplated(asTemplate) {
      return call("tray", "set_icon_templated", { rid: this.rid, asTemplate: asTemplate });
    }
    setIconWithAsTemplate(icon, asTemplate) {
      return call("tray", "set_icon_with_as_template", {
        rid: this.rid, icon: icon instanceof Resource ? icon.rid : icon, asTemplate: asTemplate,
      });
    }
    setNativeIcon(name) {
      return call("tray", "set_native_icon", { rid: this.rid, name: name });
    }
    setShowMenuOnLeftClick(onLeft) {
      return call("tray", "set_show_menu_on_left_click", { rid: this.rid, onLeft: onLeft });
    }
    setShowMenuOnRightClick(onRight) {
      return call("tray", "set_show_menu_on_right_click", { rid: this.rid, onRight: onRight });
    }
    showMenu() {
      return call("tray", "show_menu", { rid: this.rid });
    }
  }
  const tray = { TrayIcon };

  // ---- window and webview: the calling page's own window unless a label is given
  // A label of null names the calling page's own window.
  const ownLabel = () => null;
  class Window {
    constructor(label) {
      this.label = label;
    }
    static getCurrent() {
      return new Window(ownLabel());
    }
    static async getAll() {
      return (await call("window", "get_all_windows")).map((l) => new Window(l));
    }
    static async getByLabel(label) {
      return (await call("window", "get_all_windows")).includes(label) ? new Window(label) : null;
    }
    listen(name, handler) {
      return listen(name, handler);
    }
    once(name, handler) {
      return once(name, handler);
    }
    emit(name, payload) {
      return emit(name, payload);
    }
    emitTo(target, name, payload) {
      return emitTo(target, name, payload);
    }
  }
  const windowCommands = {
    activityName: "activity_name", availableMonitors: "available_monitors", close: "close",
    currentMonitor: "current_monitor", cursorPosition: "cursor_position", destroy: "destroy",
    innerPosition: "inner_position", innerSize: "inner_size", toggleMaximize: "internal_toggle_maximize",
    isAlwaysOnTop: "is_always_on_top", isClosable: "is_closable", isDecorated: "is_decorated",
    isEnabled: "is_enabled", isFocused: "is_focused", isFullscreen: "is_fullscreen",
    isMaximizable: "is_maximizable", isMaximized: "is_maximized", isMinimizable: "is_minimizable",
    isMinimized: "is_minimized", isResizable: "is_resizable", isVisible: "is_visible",
    outerPosition: "outer_position", outerSize: "outer_size", primaryMonitor: "primary_monitor",
    scaleFactor: "scale_factor", sceneIdentifier: "scene_identifier", setFocus: "set_focus", show: "show",
    startDragging: "start_dragging", theme: "theme", title: "title", unminimize: "unminimize",
  };
  for (const [method, command] of Object.entries(windowCommands)) {
    Window.prototype[method] = function () {
      return call("window", command, { label: this.label });
    };
  }
  Window.prototype.setSize = function (size) {
    return call("window", "set_size", { label: this.label, value: size });
  };
  Window.prototype.setPosition = function (position) {
    return call("window", "set_position", { label: this.label, value: position });
  };
  Window.prototype.setEffects = function (effects) {
    return call("window", "set_effects", { label: this.label, value: effects });
  };
  Window.prototype.setProgressBar = function (state) {
    return call("window", "set_progress_bar", { label: this.label, value: state });
  };
  Window.prototype.monitorFromPoint = function (x, y) {
    return call("window", "monitor_from_point", { label: this.label, x: x, y: y });
  };
  const windowNs = {
    Window,
    getCurrentWindow: () => Window.getCurrent(),
    getAllWindows: () => Window.getAll(),
    availableMonitors: () => call("window", "available_monitors", { label: ownLabel() }),
    primaryMonitor: () => call("window", "primary_monitor", { label: ownLabel() }),
    currentMonitor: () => call("window", "current_monitor", { label: ownLabel() }),
    monitorFromPoint: (x, y) => call("window", "monitor_from_point", { label: ownLabel(), x: x, y: y }),
    cursorPosition: () => call("window", "cursor_position", { label: ownLabel() }),
  };

  class Webview {
    constructor(label) {
      this.label = label;
    }
    static getCurrent() {
      return new Webview(ownLabel());
    }
    static async getAll() {
      return (await call("webview", "get_all_webviews")).map((w) => new Webview(w.label));
    }
    position() {
      return call("webview", "webview_position", { label: this.label });
    }
    size() {
      return call("webview", "webview_size", { label: this.label });
    }
    clearAllBrowsingData() {
      return call("webview", "clear_all_browsing_data", { label: this.label });
    }
    toggleDevtools() {
      return call("webview", "internal_toggle_devtools", { label: this.label });
    }
  }
  const webview = {
    Webview,
    getCurrentWebview: () => Webview.getCurrent(),
    getAllWebviews: () => Webview.getAll(),
  };
  // A window and its one web view, as the application's windows are.
  class WebviewWindow extends Window {
    static getCurrent() {
      return new WebviewWindow(ownLabel());
    }
    static async getAll() {
      return (await call("window", "get_all_windows")).map((l) => new WebviewWindow(l));
    }
  }
  for (const name of ["position", "size", "clearAllBrowsingData", "toggleDevtools"]) {
    WebviewWindow.prototype[name] = Webview.prototype[name];
  }
  const webviewWindow = {
    WebviewWindow,
    getCurrentWebviewWindow: () => WebviewWindow.getCurrent(),
    getAllWebviewWindows: () => WebviewWindow.getAll(),
  };

  // ---- mocks: lets a test page answer calls itself instead of the native side
  const mocks = {
    mockIPC(handler) {
      currentInvoke = async (cmd, args) => handler(cmd, args);
    },
    clearMocks() {
      currentInvoke = nativeInvoke;
    },
  };

  const core = { invoke, Resource, call };

  Object.defineProperty(window, "__QUORLIN__", {
    value: {
      app, core, dpi, event, image, menu, mocks, path, tray, webview, webviewWindow, window: windowNs,
    },
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
