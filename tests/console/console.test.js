"use strict";
// Browser tests of korvane-console: headless Chromium, driven by Playwright, against the
// console on a real simulator. Run by scripts/stages/console.sh, which builds the programs
// and sets the environment:
//   KORVANE_GWSIM, KORVANE_I2C   the simulator and the command-line tool
//   KORVANE_LIBRARY              the shared library the console loads
//   KORVANE_PYTHONPATH           the folder holding the korvane package
//   CHROMIUM                     the browser (default /usr/bin/chromium)
//   CONSOLE_SCREENSHOT           where to save a screenshot of the page (optional)

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (scripts/stages/console.sh sets it)`);
  return value;
};
const SIM = env("KORVANE_GWSIM");
const TOOL = env("KORVANE_I2C");
const START_MS = 20000;

// Resolves with the first line a process prints, or rejects when it ends first.
function firstLine(proc, what) {
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing in ${START_MS} ms: ${err}`)), START_MS);
    proc.stderr.on("data", (d) => { err += d; });
    const onData = (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        proc.stdout.off("data", onData);
        proc.stdout.resume(); // keep draining so the process never blocks on a full pipe
        resolve(out.slice(0, nl).trim());
      }
    };
    proc.stdout.on("data", onData);
    proc.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code} before it was ready: ${err.trim()}`));
    });
  });
}

function stop(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    proc.once("exit", resolve);
    proc.kill("SIGTERM");
  });
}

async function startSimulator(index) {
  const proc = spawn(SIM, ["--port-index", String(index)], { stdio: ["ignore", "pipe", "pipe"] });
  const line = await firstLine(proc, "korvane-gwsim");
  if (!line.startsWith("listening on ")) throw new Error(`korvane-gwsim said '${line}'`);
  return proc;
}

// The simulator's own bind is the free-port check: on a busy index it exits before it
// announces itself, and the next index is tried.
async function startSimulatorOnFreeIndex() {
  const first = Math.floor(Math.random() * 90);
  for (let attempt = 0; attempt < 30; attempt++) {
    const index = 10 + ((first + attempt) % 90);
    try {
      return { proc: await startSimulator(index), index };
    } catch (e) { /* busy: next index */ }
  }
  throw new Error("korvane-gwsim did not start on any of 30 port indexes");
}

function tool(index, ...args) {
  return execFileSync(TOOL, ["-p", String(index), ...args], { encoding: "utf8" }).trim();
}

// The library's text for a result code, as the command-line tool prints it ("0x120: TEXT").
function libraryText(code) {
  return execFileSync(TOOL, ["error", code], { encoding: "utf8" }).trim().replace(/^0x[0-9a-f]+: /i, "");
}

// What the simulator says about its bus in --help: the addresses and the sensor's reading.
function simulatorBus() {
  const help = execFileSync(SIM, ["--help"], { encoding: "utf8" });
  const addresses = [...help.matchAll(/^\s+0x([0-9a-f]{2}): /gm)].map((m) => parseInt(m[1], 16)).sort((a, b) => a - b);
  const degrees = Number(/temperature sensor, (-?[\d.]+) degrees/.exec(help)[1]);
  return { addresses, degrees };
}

describe("korvane-console in the browser", () => {
  let sim;
  let index;
  let consoleProc;
  let url;
  let browser;
  let page;
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-console-"));

  // Fills the register panel and starts a dump; the caller waits for what it expects.
  async function dumpRegisters(address, width, start, length) {
    await page.fill("#reg-addr", address);
    await page.selectOption("#reg-width", width);
    await page.fill("#reg-start", start);
    await page.fill("#reg-length", length);
    await page.click("#reg-dump-btn");
  }

  before(async () => {
    ({ proc: sim, index } = await startSimulatorOnFreeIndex());
    consoleProc = spawn(process.env.PYTHON || "/usr/bin/python3", ["-m", "korvane.console", "-p", String(index)], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, PYTHONPATH: env("KORVANE_PYTHONPATH"), PYTHONDONTWRITEBYTECODE: "1" },
    });
    const line = await firstLine(consoleProc, "korvane-console");
    const match = /^console on (http:\/\/127\.0\.0\.1:\d+\/\?token=[\w-]+)$/.exec(line);
    assert.ok(match, `unexpected first line: ${line}`);
    url = match[1];
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"],
    });
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 }, acceptDownloads: true });
    page = await context.newPage();
    await page.goto(url);
    await page.waitForSelector('#conn-state[data-state="connected"]');
  });

  after(async () => {
    if (browser) await browser.close();
    await stop(consoleProc);
    await stop(sim);
    fs.rmSync(downloads, { recursive: true, force: true });
  });

  it("shows the library version and the decoded device record", async () => {
    const version = tool(index, "version");
    const library = await page.textContent('#device-facts dd[data-field="library"]');
    assert.ok(version.includes(library), `'${library}' not in: ${version}`);
    const info = tool(index, "info");
    assert.match(info, new RegExp(`serial\\s+${await page.textContent('#device-facts dd[data-field="serial"]')}`));
    assert.match(info, new RegExp(`lines\\s+${await page.textContent('#device-facts dd[data-field="lines"]')}\\n`));
    assert.match(await page.textContent("#device-status"), /^korvane-gwsim: uptime/);
  });

  it("the scan shows exactly the simulator's devices", async () => {
    await page.click("#scan-btn");
    await page.waitForSelector("#scan-grid td.found");
    const shown = await page.$$eval("#scan-grid td.found", (cells) => cells.map((c) => parseInt(c.dataset.addr, 16)));
    assert.deepEqual(shown.sort((a, b) => a - b), simulatorBus().addresses);
    // Every address of the range is shown, found or not.
    assert.equal(await page.locator("#scan-grid td[data-addr]").count(), 0x77 - 0x08 + 1);
  });

  it("dumps the sensor's registers from the pointer chosen", async () => {
    const reading = Math.round(simulatorBus().degrees * 256);
    const expected = [reading >> 8, reading & 0xff].map((b) => b.toString(16).padStart(2, "0")).join(" ");
    // Clicking the sensor in the scan grid dumps it with the pointer width set.
    await page.fill("#reg-start", "0x00");
    await page.fill("#reg-length", "8");
    await page.selectOption("#reg-width", "1");
    await page.click('#scan-grid td[data-addr="0x48"]');
    await page.waitForSelector('#reg-dump[data-address="0x48"] .b');
    assert.match(await page.textContent("#reg-dump"), new RegExp(`^00: ${expected} ${expected} ${expected} ${expected}`));
    // Register 3, the limit, written as two bytes and dumped from pointer 3.
    await page.fill("#reg-reg", "3");
    await page.fill("#reg-value", "51 80");
    await dumpRegisters("0x48", "1", "3", "4");
    // The limit register holds 80 degrees until it is written.
    await page.waitForFunction(() => document.querySelector("#reg-dump").textContent.startsWith("03: 50 00 50 00"));
    await page.click("#reg-write-btn");
    await page.waitForFunction(() => document.querySelector("#reg-dump").textContent.startsWith("03: 51 80 51 80"));
    assert.equal(tool(index, "seq", "01", "02900103", "01", "039002", "04"), "reply value 5, 2 result bytes: 0x51 0x80");
  });

  it("edits one byte register of the small EEPROM in place", async () => {
    // 7-bit 0x51: one address byte, so every byte is a register.
    await dumpRegisters("0x51", "1", "0x10", "16");
    await page.waitForSelector('#reg-dump[data-address="0x51"] .b');
    await page.click('#reg-dump .b[data-index="2"]');
    await page.fill("#reg-dump input", "5a");
    await page.press("#reg-dump input", "Enter");
    await page.waitForSelector('#reg-dump .b[data-index="2"]:text-is("5a")');
    assert.match(tool(index, "eeprom", "read", "--cs", "1", "--mode", "0x0008", "--offset", "0x12", "--length", "1"),
      /^00000012: 5a /);
  });

  it("writes a text to the EEPROM block by block with a moving progress bar, reads it back and verifies it", async () => {
    const text = "The console writes this text in blocks of 64 bytes with acknowledge polling; ".repeat(8);
    await page.fill("#ee-offset", "0x0100");
    await page.fill("#ee-block", "64");
    await page.fill("#ee-poll", "100");
    await page.fill("#ee-text", text);
    // Record every value the progress bar shows while the write runs: each change's old
    // value is one the bar held until then.
    await page.evaluate(() => {
      window.progressSeen = [];
      new MutationObserver((records) => window.progressSeen.push(...records.map((r) => Number(r.oldValue))))
        .observe(document.querySelector("#ee-progress"), { attributeFilter: ["value"], attributeOldValue: true });
    });
    await page.click("#ee-write-btn");
    await page.waitForSelector("#ee-result:has-text('wrote')");
    const blocks = Math.ceil(text.length / 64);
    assert.equal(await page.textContent("#ee-result"), `wrote ${text.length} bytes at offset 0x0100 in ${blocks} blocks`);
    const seen = await page.evaluate(() => window.progressSeen);
    const between = seen.filter((v) => v > 0 && v < text.length);
    assert.ok(between.length >= blocks - 2, `progress values between the ends: ${JSON.stringify(seen)}`);
    assert.deepEqual(between, [...between].sort((a, b) => a - b), "the bar never moves backwards");
    assert.deepEqual(await page.$eval("#ee-progress", (bar) => [bar.value, bar.max]), [text.length, text.length]);

    assert.equal(tool(index, "eeprom", "verify", "--offset", "0x100", "--text", text),
      `verified ${text.length} bytes at offset 0x0100: identical`);

    await page.fill("#ee-length", String(text.length));
    await page.click("#ee-read-btn");
    await page.waitForSelector("#ee-result:has-text('read')");
    const dump = await page.textContent("#ee-hex");
    assert.match(dump, /^00000100: 54 68 65 20 63 6f 6e 73 6f 6c 65 20 77 72 69 74  The console writ\n/);

    await page.click("#ee-verify-btn");
    await page.waitForSelector("#ee-result:has-text('verified')");
    assert.equal(await page.textContent("#ee-result"), `verified ${text.length} bytes at offset 0x0100: identical`);

    // One changed character is found at its offset.
    await page.fill("#ee-text", text.replace("blocks", "Blocks"));
    await page.click("#ee-verify-btn");
    await page.waitForSelector("#ee-result:has-text('differ')");
    assert.equal(await page.textContent("#ee-result"),
      `verified ${text.length} bytes: 1 differ, the first at 0x${(0x100 + text.indexOf("blocks")).toString(16).padStart(4, "0")}`);

    // Save: the bytes last read, as a file.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#ee-save-btn")]);
    const saved = path.join(downloads, "saved.bin");
    await download.saveAs(saved);
    assert.equal(fs.readFileSync(saved, "latin1"), text);
  });

  it("writes a binary file to the EEPROM byte for byte", async () => {
    const bytes = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 7 + 3) & 0xff));
    const file = path.join(downloads, "image.bin");
    fs.writeFileSync(file, bytes);
    await page.fill("#ee-offset", "0x0800");
    await page.setInputFiles("#ee-file", file);
    await page.click("#ee-write-btn");
    await page.waitForSelector("#ee-result:has-text('wrote 300 bytes at offset 0x0800')");
    await page.setInputFiles("#ee-file", []);
    assert.equal(tool(index, "eeprom", "verify", "--offset", "0x800", "-i", file),
      "verified 300 bytes at offset 0x0800: identical");
  });

  it("toggling a line changes what korvane-i2c gpio reads, and inputs set elsewhere show up", async () => {
    tool(index, "gpio", "0x0001");
    await page.waitForSelector('#lines-out button[data-line="0"][aria-pressed="true"]');
    await page.click('#lines-out button[data-line="3"]');
    await page.waitForSelector('#lines-out button[data-line="3"][aria-pressed="true"]');
    assert.equal(tool(index, "gpio"), "inputs 0x00000009 outputs 0x00000009");
    await page.click('#lines-out button[data-line="0"]');
    await page.waitForSelector('#lines-out button[data-line="0"][aria-pressed="false"]');
    assert.equal(tool(index, "gpio"), "inputs 0x00000008 outputs 0x00000008");
    // Another client changes the lines; the page's refresh shows it.
    tool(index, "gpio", "0x8000");
    await page.waitForSelector('#lines-in .in.on[data-line="15"]');
    assert.equal(await page.textContent("#lines-values"), "inputs 0x00008000 outputs 0x00008000");
  });

  it("runs a sequence and raw steps and shows their results", async () => {
    await page.fill("#seq-hex", "01 02 a0 02 01 00 01 03 a0 03 04");
    await page.click("#seq-run");
    await page.waitForSelector("#seq-result:has-text('reply value')");
    assert.equal(await page.textContent("#seq-result"), "reply value 5, 3 result bytes: 0x54 0x68 0x65");
    // A raw read of the sensor's register 3, then a step the bus state does not allow.
    await page.fill("#raw-steps", "send 0x90 1\nsend 3\nstart\nsend 0x91\nget 1\nget 0\nstop\nget 0");
    await page.click("#raw-run");
    await page.waitForSelector("#raw-error:has-text('error')");
    assert.match(await page.textContent("#raw-result"), /get 0x01: 0x51\nget 0x00: 0x80\nstop: ok$/);
    assert.equal(await page.textContent("#raw-error"), `error 0x1FF: get 0x00: ${libraryText("0x1FF")}`);
  });

  it("a NACK on an absent address shows its code and the library's text where the action was taken", async () => {
    await dumpRegisters("0x22", "0", "0", "16");
    await page.waitForSelector("#reg-error:has-text('error')");
    assert.equal(await page.textContent("#reg-error"), `error 0x120: ${libraryText("0x120")}`);
    // The traffic log has the call with its code, and the histogram counts every call.
    // Rows are newest first.
    const cells = await page.$$eval("#traffic-log tbody tr.fail", (rows) => Array.from(rows[0].cells, (c) => c.textContent));
    assert.deepEqual(cells.slice(2, 5), ["read", "0x44 n=16", `0x120 ${libraryText("0x120")}`]);
    const counted = await page.$$eval("#traffic-hist .bar > span:first-child", (s) => s.reduce((n, e) => n + Number(e.textContent), 0));
    const rows = await page.locator("#traffic-log tbody tr").count();
    assert.ok(counted >= rows && rows > 100, `histogram ${counted}, rows ${rows}`);
  });

  it("takes a screenshot", { skip: !process.env.CONSOLE_SCREENSHOT }, async () => {
    await dumpRegisters("0x48", "1", "0", "32");
    await page.waitForSelector("#reg-error:text-is('')");
    await page.screenshot({ path: process.env.CONSOLE_SCREENSHOT, fullPage: true });
    assert.ok(fs.statSync(process.env.CONSOLE_SCREENSHOT).size > 10000);
  });

  it("shows a lost connection, stays usable, and reconnects when the simulator is back", async () => {
    await stop(sim);
    await page.waitForSelector('#conn-state[data-state="lost"]', { timeout: 10000 });
    const notConnected = `0x30000: ${libraryText("0x30000")}`;
    assert.equal(await page.textContent("#conn-error"), `error ${notConnected}`);
    await page.click("#scan-btn");
    await page.waitForSelector("#scan-error:has-text('error')");
    assert.equal(await page.textContent("#scan-error"), `error ${notConnected}`);

    sim = await startSimulator(index);
    await page.waitForSelector('#conn-state[data-state="connected"]', { timeout: 10000 });
    assert.equal(await page.textContent("#conn-error"), "");
    await page.click("#scan-btn");
    await page.waitForSelector("#scan-summary:has-text('found')");
    assert.equal(await page.textContent("#scan-error"), "");
  });
});
