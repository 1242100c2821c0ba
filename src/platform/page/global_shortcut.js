// System-wide shortcuts. The application keeps them to itself: every call
// is refused for pages.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("global-shortcut", command, args);
  q.globalShortcut = {
    register: (shortcut) => call("register", { shortcuts: [].concat(shortcut) }),
    unregister: (shortcut) => call("unregister", { shortcuts: [].concat(shortcut) }),
    unregisterAll: () => call("unregister_all"),
    isRegistered: (shortcut) => call("is_registered", { shortcut: shortcut }),
  };
})();
