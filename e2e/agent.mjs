// The real quillbrook-agent for the browser tests: started on a fresh store directory with its
// console on a loopback port, and fed traces over the SDK protocol like an application's SDK.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
let serial = 0;
// A fresh trace id: 26 characters of the trace id alphabet.
export function traceId() {
  let n = ++serial;
  let tail = "";
  for (let i = 0; i < 8; i++, n = Math.floor(n / 32)) tail = ALPHABET[n % 32] + tail;
  return `01J${"0".repeat(15)}${tail}`;
}

async function until(what, read, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const value = await read();
      if (value) return value;
    } catch {
      /* not there yet */
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

export class Agent {
  constructor(binary, { port = 0, dir } = {}) {
    this.binary = binary;
    this.tmp = dir ?? mkdtempSync(join(tmpdir(), "qb-browser-"));
    this.port = port;
  }

  async start() {
    const store = join(this.tmp, "store");
    rmSync(join(store, "console.addr"), { force: true });
    rmSync(join(store, "agent.addr"), { force: true });
    this.child = spawn(this.binary, ["--dir", store, "--otlp", "off", "--serve", `127.0.0.1:${this.port}`], {
      env: { ...process.env, TMPDIR: this.tmp, QUILLBROOK_KEY: "" }, stdio: ["ignore", "pipe", "pipe"],
    });
    this.err = "";
    this.child.stderr.on("data", (d) => (this.err += d));
    this.child.stdout.resume();
    this.url = (await until("console.addr", () => readFileSync(join(store, "console.addr"), "utf8").trim())).replace(/\/$/, "");
    this.port = Number(new URL(this.url).port);
    this.address = await until("agent.addr", () => readFileSync(join(store, "agent.addr"), "utf8").trim());
    return this;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGTERM");
    await ended;
  }

  async dispose() {
    await this.stop();
    rmSync(this.tmp, { recursive: true, force: true });
  }

  // Sends the traces as frames of at most `perFrame` traces after one handshake, then waits until
  // the console lists them all.
  async send(traces, { perFrame = 200, maxTraces } = {}) {
    const before = await this.count();
    const socket = await new Promise((resolve, reject) => {
      const s = this.address.startsWith("unix:")
        ? connect(this.address.slice(5))
        : connect(Number(this.address.split(":").pop()), this.address.slice(4, this.address.lastIndexOf(":")));
      s.once("connect", () => resolve(s));
      s.once("error", reject);
    });
    const answer = new Promise((resolve) => socket.once("data", (d) => resolve(String(d))));
    socket.write(JSON.stringify({ protocol: 1, ...(maxTraces ? { max_traces: maxTraces } : {}) }) + "\n");
    const line = await answer;
    if (!line.includes('"ok":true')) throw new Error(`handshake refused: ${line}`);
    for (let i = 0; i < traces.length; i += perFrame) {
      const payload = Buffer.from(JSON.stringify(traces.slice(i, i + perFrame)));
      const head = Buffer.alloc(4);
      head.writeUInt32BE(payload.length);
      socket.write(Buffer.concat([head, payload]));
    }
    await new Promise((resolve) => socket.end(resolve));
    const want = Math.min(before + traces.length, maxTraces ?? Infinity);
    await until("the stored traces", async () => (await this.count()) >= want ? true : false, 60000);
    for (let i = 0; i < 3000 && (await this.count()) < want; i += 50) await sleep(50);
  }

  async api(path) {
    const response = await fetch(`${this.url}/api/${path}`, { headers: { Accept: "application/json" } });
    return { status: response.status, body: await response.json().catch(() => null) };
  }

  async count() {
    const { body } = await this.api("counts");
    if (!body?.sections) return 0;
    return ["http", "graphql", "tasks", "websockets", "jobs", "rpc"].reduce((n, k) => n + (body.sections[k] ?? 0), 0);
  }
}
