// Opening links and files with the system, and links that the page opens in
// a new window (target "_blank", or Ctrl or Shift held) opened that way too.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("opener", command, args);
  q.opener = {
    openUrl: (url, openWith) => call("open_url", { url: String(url), with: openWith === undefined ? null : openWith }),
    openPath: (path, openWith) => call("open_path", { path: path, with: openWith === undefined ? null : openWith }),
    revealItemInDir: (path) => call("reveal_item_in_dir", { path: path }),
  };
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href, window.location.href);
    } catch (_) {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    q.opener.openUrl(url.href).catch((err) => console.error(err));
  });
})();
