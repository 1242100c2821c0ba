// File access, confined natively to the application's own folders.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args) => q.core.call("fs", command, args);
  const opts = (options) => options || {};
  const bytes = (data) => {
    if (typeof data === "string") return Array.from(new TextEncoder().encode(data));
    if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    return Array.from(data);
  };
  class FileHandle extends q.core.Resource {
    write(data) {
      return call("write", { rid: this.rid, data: bytes(data) });
    }
  }
  q.fs = {
    BaseDirectory: q.path.BaseDirectory,
    FileHandle: FileHandle,
    exists: (path, options) => call("exists", { path: path, options: opts(options) }),
    mkdir: (path, options) => call("mkdir", { path: path, options: opts(options) }),
    open: async (path, options) => new FileHandle(await call("open", { path: path, options: opts(options) })),
    create: async (path, options) =>
      new FileHandle(await call("open", { path: path, options: Object.assign({ write: true, create: true, truncate: true }, opts(options)) })),
    readDir: (path, options) => call("read_dir", { path: path, options: opts(options) }),
    readFile: async (path, options) => {
      const answer = await call("read_file", { path: path, options: opts(options) });
      return answer instanceof Uint8Array ? answer : new Uint8Array(answer);
    },
    readTextFile: (path, options) => call("read_text_file", { path: path, options: opts(options) }),
    readTextFileLines: async (path, options) => {
      const rid = await call("read_text_file_lines", { path: path, options: opts(options) });
      return {
        [Symbol.asyncIterator]() {
          return this;
        },
        async next() {
          const line = await call("read_text_file_lines_next", { rid: rid });
          return line === null ? { done: true, value: undefined } : { done: false, value: line };
        },
      };
    },
    writeFile: (path, data, options) => call("write_file", { path: path, data: bytes(data), options: opts(options) }),
    writeTextFile: (path, text, options) => call("write_file", { path: path, data: bytes(String(text)), options: opts(options) }),
  };
})();
