// Ending and restarting the application.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  q.process = {
    exit: (code) => q.core.call("process", "exit", { code: code === undefined ? 0 : code }),
    relaunch: () => q.core.call("process", "restart"),
  };
})();
