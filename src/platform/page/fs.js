// File access, confined natively to the application's own folders.
(function () {
  "use strict";
  const q = window.__QUORLIN__;
  if (!q) return;
  const call = (command, args, payload) => q.core.call("fs", command, args, payload);
  const opts = (options) => options || {};
  // A write's data goes beside its arguments as bytes (about its own size on
  // the way and on the native side); a plain list of numbers goes as the
  // `data` argument, each number checked to be a byte.
  const write = (command, args, data) => {
    if (typeof data === "string") return call(command, args, new TextEncoder().encode(data));
    if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return call(command, args, data);
    return call(command, Object.assign({ data: Array.from(data) }, args));
  };
  class FileHandle extends q.core.Resource {
    write(data) {
      return write("write", { rid: this.rid }, data);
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
    writeFile: (path, data, options) => write("write_file", { path: path, options: opts(options) }, data),
    writeTextFile: (path, text, options) => write("write_file", { path: path, options: opts(options) }, String(text)),
  };
})();
