// Boot module of the placeholder interface: tells the desktop shell that the
// page has loaded. Does nothing when the native bridge is absent (for example
// when the page is opened in a plain browser).
function reportBootReady() {
  try {
    const bridge = window.__QUORLIN_IPC__;
    if (!bridge || typeof bridge.invoke !== "function") return;
    Promise.resolve(bridge.invoke("frontend_boot_ready", {})).catch(() => {});
  } catch {
    // The bridge is optional; a failing call must not break the page.
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", reportBootReady, { once: true });
} else {
  reportBootReady();
}
