// Desktop notifications, and the page's Notification object replaced by one
// that shows them natively.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("notification", command, args);
  const asPermission = (answer) => (answer === "prompt" || answer === "prompt-with-rationale" ? "default" : answer);
  async function listener(name, handler) {
    const id = await call("register_listener", { event: name });
    const unlisten = await q.event.listen("notification://" + name, (e) => handler(e.payload));
    return {
      unregister: () => {
        unlisten();
        return call("remove_listener", { event: name, id: id });
      },
    };
  }
  q.notification = {
    isPermissionGranted: () => call("is_permission_granted"),
    requestPermission: async () => asPermission(await call("request_permission")),
    checkPermissions: () => call("check_permissions"),
    permissionState: () => call("permission_state"),
    sendNotification: (options) => call("notify", { options: typeof options === "string" ? { title: options } : options }),
    show: (options) => call("show", { options: options }),
    batch: (notifications) => call("batch", { notifications: notifications }),
    registerActionTypes: (types) => call("register_action_types", { types: types }),
    pending: () => call("get_pending"),
    cancel: (ids) => call("cancel", { notifications: ids }),
    cancelAll: () => call("cancel", { notifications: null }),
    active: () => call("get_active"),
    removeActive: (notifications) => call("remove_active", { notifications: notifications }),
    removeAllActive: () => call("remove_active", { notifications: null }),
    createChannel: (channel) => call("create_channel", channel),
    removeChannel: (id) => call("delete_channel", { id: id }),
    channels: () => call("list_channels"),
    onNotificationReceived: (handler) => listener("notification", handler),
    onAction: (handler) => listener("actionPerformed", handler),
  };

  // On this platform notifications are allowed from page load on.
  class Notification {
    constructor(title, options) {
      const o = options || {};
      this.title = String(title);
      this.body = o.body === undefined ? "" : o.body;
      this.icon = o.icon === undefined ? "" : o.icon;
      call("notify", { options: Object.assign({}, o, { title: this.title }) }).catch((e) => console.error(e));
    }
    static get permission() {
      return "granted";
    }
    static async requestPermission(callback) {
      const answer = asPermission(await call("request_permission"));
      if (typeof callback === "function") callback(answer);
      return answer;
    }
    close() {}
    addEventListener() {}
    removeEventListener() {}
  }
  Object.defineProperty(window, "Notification", { value: Notification, configurable: true, writable: true });
})();
