"use strict";
// The console page: every action is a JSON POST to /api/...; live state arrives as
// server-sent events on /api/events. The token comes from the URL the console printed and
// goes along as a header (the cookie set on the first load covers the event stream).

const token = new URLSearchParams(location.search).get("token");
const $ = (id) => document.getElementById(id);
const hex2 = (n) => n.toString(16).padStart(2, "0");
const hexN = (n, digits) => "0x" + (n >>> 0).toString(16).padStart(digits, "0");

let lineCount = 16;
let lines = null;
let histogram = { edges: [], counts: [] };
let lastDump = null;
let lastRead = null;
let eventsOpen = false;
let libraryVersion = null;
let lastTarget = null;
// Traffic events are held back until the state snapshot is in, then those newer than it
// are added, so no call is shown or counted twice.
let trafficReady = false;
let trafficSeen = 0;
const trafficPending = [];
const jobWaiters = new Map();
const jobFinal = new Map();
const jobDone = new Map();

function formatError(e) {
  if (!e) return "";
  return e.hex ? `error ${e.hex}: ${e.text}` : `error: ${e.text}`;
}

function showError(id, e) {
  $(id).textContent = formatError(e);
}

function headers() {
  const h = { "Content-Type": "application/json" };
  if (token) h["X-Console-Token"] = token;
  return h;
}

async function request(method, path, body) {
  let response;
  try {
    response = await fetch(path, {
      method, headers: headers(), credentials: "same-origin",
      body: method === "POST" ? JSON.stringify(body || {}) : undefined,
    });
  } catch (err) {
    throw { code: null, hex: null, text: "the console does not answer (" + err.message + ")" };
  }
  let reply;
  try {
    reply = await response.json();
  } catch (err) {
    throw { code: null, hex: null, text: `HTTP ${response.status} ${response.statusText}` };
  }
  return { status: response.status, reply };
}

async function api(path, body) {
  const { reply } = await request("POST", path, body);
  if (!reply.ok) throw reply.error;
  return reply.result;
}

// Runs fn when the button is clicked: the button is disabled meanwhile, the panel's error
// line shows the failure with its code and text.
function onClick(buttonId, errorId, fn) {
  const button = $(buttonId);
  button.addEventListener("click", async () => {
    button.disabled = true;
    showError(errorId, null);
    try {
      await fn();
    } catch (e) {
      showError(errorId, e && e.text ? e : { text: String(e) });
    } finally {
      button.disabled = false;
    }
  });
}

function hexDump(bytes, firstOffset, width) {
  // One span per byte so a byte can be picked for editing.
  const frag = document.createDocumentFragment();
  for (let row = 0; row < bytes.length; row += 16) {
    frag.append((firstOffset + row).toString(16).padStart(width, "0") + ": ");
    let text = "";
    for (let i = row; i < row + 16; i++) {
      if (i < bytes.length) {
        const span = document.createElement("span");
        span.className = "b";
        span.dataset.index = i;
        span.textContent = hex2(bytes[i]);
        frag.append(span, " ");
        text += bytes[i] >= 0x20 && bytes[i] < 0x7f ? String.fromCharCode(bytes[i]) : ".";
      } else {
        frag.append("   ");
      }
    }
    frag.append(" " + text + "\n");
  }
  return frag;
}

function bytesOf(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}

// -- connection and device ----------------------------------------------------------------

function renderConnection(c) {
  const state = $("conn-state");
  state.dataset.state = c.state;
  state.textContent = c.state;
  showError("conn-error", c.error);
}

function renderDevice(info, status, version, target) {
  const facts = $("device-facts");
  facts.replaceChildren();
  const rows = [];
  if (version) libraryVersion = version;
  if (libraryVersion) rows.push(["library", libraryVersion]);
  if (target) rows.push(["gateway", `${target.host} port ${target.port} (index ${target.port_index}), ` +
                                    `${target.bitrate} bit/s, time-out ${target.timeout_ms} ms`]);
  const names = {
    serial: "serial", firmware: "firmware", lines: "lines", devices: "devices", bitrate: "bit rate",
    connections: "connections", write_cycle_ms: "write cycle ms", max_payload: "max payload",
    device_kind: "device kind", record: "record",
  };
  for (const [key, label] of Object.entries(names)) {
    if (info && key in info) rows.push([label, String(info[key])]);
  }
  for (const [k, v] of rows) {
    const dt = document.createElement("dt");
    dt.textContent = k;
    const dd = document.createElement("dd");
    dd.textContent = v;
    dd.dataset.field = k;
    facts.append(dt, dd);
  }
  if (status !== undefined) $("device-status").textContent = status;
  if (info && info.lines !== undefined && info.lines !== lineCount) {
    lineCount = info.lines;
    renderLines(lines);
  }
}

onClick("reconnect-btn", "conn-error", () => api("/api/reconnect"));
onClick("status-btn", "device-error", async () => {
  $("device-status").textContent = (await api("/api/status")).status;
});
onClick("reset-btn", "device-error", () => api("/api/reset"));

// -- bus scan -----------------------------------------------------------------------------

function renderScan(result) {
  const grid = $("scan-grid");
  grid.replaceChildren();
  const head = grid.insertRow();
  head.append(document.createElement("th"));
  for (let c = 0; c < 16; c++) {
    const th = document.createElement("th");
    th.textContent = c.toString(16);
    head.append(th);
  }
  for (let row = 0; row < 0x80; row += 16) {
    const tr = grid.insertRow();
    const th = document.createElement("th");
    th.textContent = hex2(row) + ":";
    tr.append(th);
    for (let a = row; a < row + 16; a++) {
      const td = tr.insertCell();
      if (!result || a < result.first || a > result.last) continue;
      td.dataset.addr = hexN(a, 2);
      if (result.found.includes(a)) {
        td.className = "found";
        td.textContent = hex2(a);
        td.title = "dump its registers";
        td.addEventListener("click", () => {
          $("reg-addr").value = hexN(a, 2);
          $("reg-dump-btn").click();
        });
      } else {
        td.textContent = "--";
      }
    }
  }
}

onClick("scan-btn", "scan-error", async () => {
  $("scan-summary").textContent = "scanning...";
  try {
    const result = await api("/api/scan", { mode: $("scan-mode").value });
    renderScan(result);
    $("scan-summary").textContent = `${result.found.length} found: ` +
      result.found.map((a) => hexN(a, 2)).join(" ");
  } catch (e) {
    $("scan-summary").textContent = "";
    throw e;
  }
});

// -- registers ----------------------------------------------------------------------------

async function dump(args) {
  const result = await api("/api/registers/dump", args);
  lastDump = { ...args, start: result.start };
  const out = $("reg-dump");
  out.replaceChildren(hexDump(bytesOf(result.data), result.start, result.width === 2 ? 4 : 2));
  out.dataset.address = hexN(result.address, 2);
}

onClick("reg-dump-btn", "reg-error", async () => {
  $("reg-dump").replaceChildren();
  await dump({
    address: $("reg-addr").value, width: Number($("reg-width").value),
    start: $("reg-start").value, length: $("reg-length").value,
  });
});

onClick("reg-write-btn", "reg-error", async () => {
  const result = await api("/api/registers/write", {
    address: $("reg-addr").value, width: Number($("reg-width").value),
    register: $("reg-reg").value, hex: $("reg-value").value,
  });
  $("reg-result").textContent = `written, reply value ${result.reply_value}`;
  if (lastDump) await dump(lastDump);
});

$("reg-dump").addEventListener("click", (event) => {
  const span = event.target.closest(".b");
  if (!span || !lastDump || lastDump.width === 0) return;
  const input = document.createElement("input");
  input.value = span.textContent;
  span.replaceWith(input);
  input.focus();
  input.select();
  const register = lastDump.start + Number(span.dataset.index);
  input.addEventListener("keydown", async (e) => {
    if (e.key === "Escape") {
      input.replaceWith(span);
    } else if (e.key === "Enter") {
      showError("reg-error", null);
      try {
        await api("/api/registers/write", {
          address: lastDump.address, width: lastDump.width, register, hex: input.value,
        });
        $("reg-result").textContent = `register ${hexN(register, 2)} written`;
        await dump(lastDump);
      } catch (err) {
        showError("reg-error", err);
        input.replaceWith(span);
      }
    }
  });
});

// -- EEPROM -------------------------------------------------------------------------------

function eepromArgs() {
  return {
    cs: $("ee-cs").value, mode: $("ee-mode").value, offset: $("ee-offset").value,
    block: $("ee-block").value, poll: $("ee-poll").value,
  };
}

async function eepromData() {
  const file = $("ee-file").files[0];
  if (file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    return { base64: btoa(binary) };
  }
  const text = $("ee-text").value;
  if (!text) throw { text: "enter a text or choose a file" };
  return { text };
}

function showProgress(job) {
  // The reply that started a job may come after its first progress events: the bar only
  // moves forward within one job.
  if ((jobDone.get(job.id) ?? -1) > job.done) return;
  jobDone.set(job.id, job.done);
  const bar = $("ee-progress");
  bar.max = Math.max(job.total, 1);
  bar.value = job.done;
  $("ee-progress-text").textContent = `${job.kind} ${job.done} / ${job.total} bytes`;
}

function onJob(job) {
  showProgress(job);
  if (job.state === "running") return;
  jobFinal.set(job.id, job);
  const waiter = jobWaiters.get(job.id);
  if (waiter) {
    jobWaiters.delete(job.id);
    waiter(job);
  }
}

// Resolves with the finished job; progress arrives as events, or by polling while the
// event stream is down.
function waitJob(id) {
  return new Promise((resolve) => {
    if (jobFinal.has(id)) return resolve(jobFinal.get(id));
    jobWaiters.set(id, resolve);
    const poll = async () => {
      if (!jobWaiters.has(id)) return;
      if (!eventsOpen) {
        try {
          const { status, reply } = await request("GET", `/api/jobs/${id}`);
          if (status === 200) onJob(reply);
        } catch (e) { /* the console is gone for now; try again */ }
      }
      setTimeout(poll, 500);
    };
    setTimeout(poll, 500);
  });
}

async function runJob(path, body) {
  const started = await api(path, body);
  showProgress(started);
  const job = await waitJob(started.id);
  if (job.state === "failed") throw job.error;
  return job.result;
}

function showEeprom(result) {
  lastRead = { offset: result.offset, bytes: bytesOf(result.data) };
  $("ee-hex").replaceChildren(hexDump(lastRead.bytes, result.offset, 8));
  $("ee-save-btn").disabled = false;
}

onClick("ee-read-btn", "ee-error", async () => {
  $("ee-result").textContent = "";
  const result = await runJob("/api/eeprom/read", { ...eepromArgs(), length: $("ee-length").value });
  showEeprom(result);
  $("ee-result").textContent = `read ${lastRead.bytes.length} bytes at offset ${hexN(result.offset, 4)}`;
});

onClick("ee-write-btn", "ee-error", async () => {
  $("ee-result").textContent = "";
  const result = await runJob("/api/eeprom/write", { ...eepromArgs(), ...(await eepromData()) });
  $("ee-result").textContent = `wrote ${result.length} bytes at offset ${hexN(result.offset, 4)} in ` +
    `${result.blocks} block${result.blocks === 1 ? "" : "s"}`;
});

onClick("ee-verify-btn", "ee-error", async () => {
  $("ee-result").textContent = "";
  const result = await runJob("/api/eeprom/verify", { ...eepromArgs(), ...(await eepromData()) });
  showEeprom(result);
  $("ee-result").textContent = result.identical
    ? `verified ${result.length} bytes at offset ${hexN(result.offset, 4)}: identical`
    : `verified ${result.length} bytes: ${result.differences} differ, the first at ${hexN(result.first_difference, 4)}`;
});

onClick("ee-save-btn", "ee-error", async () => {
  if (!lastRead) return;
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([lastRead.bytes], { type: "application/octet-stream" }));
  link.download = `eeprom-${hexN(lastRead.offset, 4)}-${lastRead.bytes.length}.bin`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
});

// -- digital lines ------------------------------------------------------------------------

function renderLines(value) {
  lines = value;
  const out = $("lines-out");
  const inp = $("lines-in");
  out.replaceChildren();
  inp.replaceChildren();
  for (let i = lineCount - 1; i >= 0; i--) {
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.line = i;
    button.textContent = i;
    button.title = `output ${i}: toggle`;
    button.setAttribute("aria-pressed", value ? String(((value.outputs >>> i) & 1) === 1) : "false");
    button.disabled = !value;
    out.append(button);
    const input = document.createElement("span");
    input.className = "in" + (value && ((value.inputs >>> i) & 1) ? " on" : "");
    input.dataset.line = i;
    input.textContent = i;
    inp.append(input);
  }
  $("lines-values").textContent = value
    ? `inputs ${hexN(value.inputs, 8)} outputs ${hexN(value.outputs, 8)}` : "";
}

$("lines-out").addEventListener("click", async (event) => {
  const button = event.target.closest("button");
  if (!button) return;
  showError("lines-error", null);
  button.disabled = true;
  try {
    renderLines(await api("/api/lines/toggle", { line: Number(button.dataset.line) }));
  } catch (e) {
    showError("lines-error", e);
    button.disabled = false;
  }
});

// -- sequence and raw steps ---------------------------------------------------------------

onClick("seq-run", "seq-error", async () => {
  $("seq-result").textContent = "";
  const r = await api("/api/sequence", { hex: $("seq-hex").value, size: $("seq-size").value });
  const bytes = bytesOf(r.data);
  $("seq-result").textContent = `reply value ${r.reply_value}, ${bytes.length} result bytes: ` +
    Array.from(bytes, (b) => hexN(b, 2)).join(" ");
});

onClick("raw-run", "raw-error", async () => {
  $("raw-result").replaceChildren();
  const r = await api("/api/raw", { steps: $("raw-steps").value });
  const text = r.steps.map((s) => `${s.step}: ${s.value === null ? "ok" : hexN(s.value, 2)}`);
  $("raw-result").textContent = text.join("\n");
  if (r.failed) throw { ...r.failed.error, text: `${r.failed.step}: ${r.failed.error.text}` };
});

// -- traffic ------------------------------------------------------------------------------

let histQueued = false;

function renderHistogram() {
  histQueued = false;
  const box = $("traffic-hist");
  box.replaceChildren();
  const max = Math.max(1, ...histogram.counts);
  histogram.counts.forEach((count, i) => {
    const bar = document.createElement("div");
    bar.className = "bar";
    bar.title = `${count} calls`;
    const n = document.createElement("span");
    n.textContent = count;
    const fill = document.createElement("div");
    fill.className = "fill";
    fill.style.height = `${(60 * count) / max}px`;
    const edge = document.createElement("span");
    edge.className = "edge";
    edge.textContent = i < histogram.edges.length ? `<${histogram.edges[i]}` : `≥${histogram.edges[i - 1]}`;
    bar.append(n, fill, edge);
    box.append(bar);
  });
  const total = histogram.counts.reduce((a, b) => a + b, 0);
  $("traffic-count").textContent = `(${total} calls; latency in ms)`;
}

function onTraffic(entry) {
  if (!trafficReady) {
    trafficPending.push(entry);
  } else if (entry.seq > trafficSeen) {
    trafficSeen = entry.seq;
    addTraffic(entry, true);
  }
}

function addTraffic(entry, countIt) {
  if (countIt) histogram.counts[entry.bin] = (histogram.counts[entry.bin] || 0) + 1;
  const body = $("traffic-log").tBodies[0];
  const tr = body.insertRow(0);
  if (entry.code) tr.className = "fail";
  const t = new Date(entry.time * 1000);
  const result = entry.code === null ? entry.text : `${hexN(entry.code, 1)} ${entry.text}`;
  for (const text of [entry.seq, t.toTimeString().slice(0, 8) + "." + String(t.getMilliseconds()).padStart(3, "0"),
    entry.op, entry.args, result, entry.ms.toFixed(2), entry.result]) {
    tr.insertCell().textContent = text;
  }
  while (body.rows.length > 300) body.deleteRow(-1);
  if (!histQueued) {
    histQueued = true;
    requestAnimationFrame(renderHistogram);
  }
}

// -- state and live events ----------------------------------------------------------------

async function loadState() {
  const { status, reply } = await request("GET", "/api/state");
  if (status !== 200) throw { text: `HTTP ${status}` };
  renderConnection(reply.connection);
  const target = reply.target;
  lastTarget = target;
  $("conn-target").textContent = `${target.host}:${target.port}`;
  renderDevice(reply.info, reply.status, reply.version, target);
  renderLines(reply.lines);
  histogram = { edges: reply.traffic.edges_ms, counts: reply.traffic.counts };
  $("traffic-log").tBodies[0].replaceChildren();
  for (const entry of reply.traffic.entries) addTraffic(entry, false);
  trafficSeen = reply.traffic.entries.length ? reply.traffic.entries[reply.traffic.entries.length - 1].seq : 0;
  trafficReady = true;
  for (const entry of trafficPending.splice(0)) onTraffic(entry);
  renderHistogram();
  for (const job of reply.jobs) showProgress(job);
  if (!reply.console.loopback) {
    const banner = $("exposed");
    banner.hidden = false;
    banner.textContent = `This console listens on ${reply.console.listen}, beyond loopback: whoever reaches ` +
      "it with the token drives the bus, and the traffic is not encrypted.";
  }
  return reply;
}

// The stream opens first and the snapshot loads once it is open, so nothing that happens
// in between is missed; after the console comes back the snapshot is loaded again.
function connectEvents() {
  const events = new EventSource("/api/events" + (token ? "?token=" + encodeURIComponent(token) : ""));
  events.addEventListener("open", async () => {
    eventsOpen = true;
    trafficReady = false;
    try {
      await loadState();
    } catch (e) {
      showError("conn-error", e);
    }
  });
  events.addEventListener("error", () => {
    eventsOpen = false;
    const state = $("conn-state");
    state.dataset.state = "console-gone";
    state.textContent = "console not answering";
  });
  events.addEventListener("connection", (e) => renderConnection(JSON.parse(e.data)));
  events.addEventListener("device", (e) => {
    const d = JSON.parse(e.data);
    renderDevice(d.info, d.status, null, lastTarget);
  });
  events.addEventListener("lines", (e) => renderLines(JSON.parse(e.data)));
  events.addEventListener("traffic", (e) => onTraffic(JSON.parse(e.data)));
  events.addEventListener("job", (e) => onJob(JSON.parse(e.data)));
}

renderScan(null);
renderLines(null);
connectEvents();
