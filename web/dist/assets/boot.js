// Boot module of the placeholder interface: tells the desktop shell that the
// application has loaded, from the main window's page only. The shell answers
// that report by showing and focusing the main window, so the pages of the
// other windows (the tray popover, the companion, focus windows, further main
// windows) keep quiet: a popover that reported would lose the focus to the
// main window and hide at once. Does nothing when the native bridge is absent
// (for example when the page is opened in a plain browser).
const MAIN_WINDOW = "main";

// The label of this page's window: the one web view showing this very
// address. Null when it cannot be told (no bridge, a failed call, or another
// window on the same address).
async function ownWindowLabel(bridge) {
  const views = await bridge.invoke("plugin:webview|get_all_webviews", {});
  if (!Array.isArray(views)) return null;
  const here = views.filter((view) => view && view.url === window.location.href);
  return here.length === 1 ? here[0].windowLabel : null;
}

async function reportBootReady() {
  try {
    const bridge = window.__QUORLIN_IPC__;
    if (!bridge || typeof bridge.invoke !== "function") return;
    const label = await ownWindowLabel(bridge);
    if (label) document.documentElement.dataset.window = label;
    if (label !== MAIN_WINDOW) return;
    await bridge.invoke("frontend_boot_ready", {});
  } catch {
    // The bridge is optional; a failing call must not break the page.
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", reportBootReady, { once: true });
} else {
  reportBootReady();
}
