// Native dialogs, and the page's alert and confirm shown as native message
// dialogs.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("dialog", command, args);
  function message(text, options) {
    const o = typeof options === "string" ? { title: options } : options || {};
    return call("message", {
      message: String(text),
      title: o.title === undefined ? null : o.title,
      kind: o.kind === undefined ? null : o.kind,
      buttons: o.buttons === undefined ? null : o.buttons,
    });
  }
  q.dialog = {
    open: (options) => call("open", { options: options || {} }),
    save: (options) => call("save", { options: options || {} }),
    message: message,
    ask: async (text, options) =>
      (await message(text, Object.assign({ buttons: "YesNo" }, typeof options === "string" ? { title: options } : options))) === "Yes",
    confirm: async (text, options) =>
      (await message(text, Object.assign({ buttons: "OkCancel" }, typeof options === "string" ? { title: options } : options))) === "Ok",
  };
  // alert does not wait for the dialog; confirm resolves to true for "Ok".
  window.alert = function (text) {
    message(text === undefined ? "" : text).catch(() => {});
  };
  window.confirm = function (text) {
    return message(text === undefined ? "" : text, { buttons: "OkCancel" }).then((answer) => answer === "Ok");
  };
})();
