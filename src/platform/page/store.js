// Key-value store files. The application keeps them to itself: every call is
// refused for pages.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("store", command, args);
  q.store = {
    load: (path, options) => call("load", { path: path, options: options || {} }),
    get: (rid, key) => call("get", { rid: rid, key: key }),
    set: (rid, key, value) => call("set", { rid: rid, key: key, value: value }),
    save: (rid) => call("save", { rid: rid }),
  };
})();
