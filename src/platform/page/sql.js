// Local SQL databases below the application's data folder. Values travel
// only as bound parameters ($1, $2, ... or ?).
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("sql", command, args);
  class Database {
    constructor(path) {
      this.path = path;
    }
    static async load(path) {
      return new Database(await call("load", { db: path }));
    }
    static get(path) {
      return new Database(path);
    }
    execute(query, bindValues) {
      return call("execute", { db: this.path, query: query, values: bindValues || [] });
    }
    select(query, bindValues) {
      return call("select", { db: this.path, query: query, values: bindValues || [] });
    }
    close() {
      return call("close", { db: this.path });
    }
  }
  q.sql = { Database: Database, load: Database.load, get: Database.get };
})();
