// Logging. The application logs natively; every call is refused for pages.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const log = (level) => (message) => q.core.call("log", "log", { level: level, message: String(message) });
  q.log = { trace: log(1), debug: log(2), info: log(3), warn: log(4), error: log(5) };
})();
