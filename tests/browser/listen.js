// Opens /Listen.htm in Debian's chromium (headless, playwright-core), clicks
// Start and measures the WebSocket player:
//   node listen.js URL SECONDS
// The receiver is expected to switch a tone on and off. For every switch-on
// the page notes when the first loud A-law frame arrived from the socket and
// when the player's output (the worklet's own level tap) first became loud;
// the difference is the page's delay, to which the context's output latency
// is added. Prints one JSON line.
'use strict';
const { launch } = require('./launch');

async function main() {
  const [url, secondsText] = process.argv.slice(2);
  const seconds = Number(secondsText || 10);
  const browser = await launch({ args: ['--disable-quic'] });
  const context = browser.context;
  const result = { url, errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    const response = await page.goto(url, { waitUntil: 'load', timeout: 15000 });
    result.status = response ? response.status() : 0;
    result.title = await page.title();
    await page.evaluate(() => {
      const table = new Float32Array(256);
      for (let c = 0; c < 256; ++c) {
        const a = c ^ 0x55, m = (a & 0x0f) << 4, seg = (a & 0x70) >> 4;
        const v = seg === 0 ? m + 8 : (m + 0x108) << (seg - 1);
        table[c] = ((a & 0x80) ? v : -v) / 32768;
      }
      const probe = window.__probe = { arrivals: [], outputs: [], outputsWall: [], frames: 0, bytes: 0, loudIn: false, loudOut: false,
                                       statsSeen: 0, maxGapMs: 0, lastStatsAt: 0 };
      const Orig = window.WebSocket;
      window.WebSocket = function (u, p) {
        const w = p === undefined ? new Orig(u) : new Orig(u, p);
        w.addEventListener('message', (e) => {
          const a = new Uint8Array(e.data);
          let s = 0;
          for (let i = 0; i < a.length; ++i) s += table[a[i]] * table[a[i]];
          const rms = Math.sqrt(s / Math.max(1, a.length));
          probe.frames++; probe.bytes += a.length;
          if (!probe.loudIn && rms > 0.05) probe.arrivals.push(performance.now());
          probe.loudIn = rms > 0.05 ? true : (rms < 0.01 ? false : probe.loudIn);
        });
        return w;
      };
      // The player's level tap, read as the page itself reads it.
      setInterval(() => {
        const st = window.listen && window.listen.stats;
        if (!st || st === probe.lastStats) return;
        probe.lastStats = st;
        const now = performance.now();
        if (probe.lastStatsAt) probe.maxGapMs = Math.max(probe.maxGapMs, now - probe.lastStatsAt);
        probe.lastStatsAt = now;
        if (!probe.firstSoundAt && st.rms > 0.002) probe.firstSoundAt = now;
        if (!probe.loudOut && st.rms > 0.05) {
          probe.outputs.push(now);
          probe.outputsWall.push(performance.timeOrigin + now);
        }
        probe.loudOut = st.rms > 0.05 ? true : (st.rms < 0.01 ? false : probe.loudOut);
      }, 2);
    });
    await page.click('#listen');
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end)
      await page.waitForTimeout(500);
    const r = await page.evaluate(() => {
      const p = window.__probe, l = window.listen;
      return { outputsWall: p.outputsWall, clickedAt: l.clickedAt, heardAt: l.heardAt, firstSoundAt: p.firstSoundAt || 0, maxGapMs: p.maxGapMs, stats: l.stats, arrivals: p.arrivals, outputs: p.outputs,
               frames: p.frames, bytes: p.bytes, outputLatency: l.ctx ? (l.ctx.outputLatency || 0) : 0,
               baseLatency: l.ctx ? (l.ctx.baseLatency || 0) : 0, sampleRate: l.ctx ? l.ctx.sampleRate : 0,
               state: document.getElementById('state').textContent };
    });
    // Pair each switch-on at the output with the last one that arrived before it.
    const delays = [];
    for (const t of r.outputs) {
      const before = r.arrivals.filter((a) => a <= t);
      if (before.length) delays.push(t - before[before.length - 1]);
    }
    result.listen = {
      startToAudibleMs: r.heardAt ? r.heardAt - r.clickedAt : null,
      startToSoundMs: r.firstSoundAt ? r.firstSoundAt - r.clickedAt : null,
      maxStatsGapMs: r.maxGapMs,
      pageDelaysMs: delays,
      outputLatencyMs: 1000 * (r.outputLatency + r.baseLatency),
      stats: r.stats, frames: r.frames, bytes: r.bytes, sampleRate: r.sampleRate, state: r.state,
      onsetsIn: r.arrivals.length, onsetsOut: r.outputs.length, onsetsWallMs: r.outputsWall,
    };
    await page.click('#listen'); // stop: the socket closes with 1000
    await page.waitForTimeout(300);
    result.afterStop = await page.$eval('#state', (e) => e.textContent);
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => { process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) }) + '\n'); process.exit(1); });
