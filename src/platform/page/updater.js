// Application updates: check, download, install.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("updater", command, args);
  class Update extends q.core.Resource {
    constructor(info) {
      super(info.rid);
      Object.assign(this, info);
    }
    download() {
      return call("download", { rid: this.rid });
    }
    install() {
      return call("install", { rid: this.rid });
    }
    downloadAndInstall() {
      return call("download_and_install", { rid: this.rid });
    }
  }
  q.updater = {
    Update: Update,
    check: async (options) => {
      const info = await call("check", { options: options || {} });
      return info === null ? null : new Update(info);
    },
  };
})();
