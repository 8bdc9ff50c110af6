// Opens the station's main page in Debian's chromium (headless, through
// playwright-core) and measures what a listener gets:
//   node main_page.js URL SECONDS TONE_HZ
// Prints one JSON line: the live-data texts seen (with the browser's UTC time
// at each), the audio element's progress, the time from page open to the
// first audible receiver tone and the tone's level against the rest of the
// spectrum, taken from a Web Audio analyser on the page's own audio element.
'use strict';
const { launch } = require('./launch');

async function main() {
  const [url, secondsText, toneText] = process.argv.slice(2);
  const seconds = Number(secondsText || 10);
  const toneHz = Number(toneText || 700);
  const browser = await launch({ args: ['--disable-quic', '--autoplay-policy=no-user-gesture-required'] });
  const context = browser.context;
  const result = { url, errors: [], liveData: [], audio: {} };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    const t0 = Date.now();
    const response = await page.goto(url, { waitUntil: 'load', timeout: 15000 });
    result.status = response ? response.status() : 0;
    result.title = await page.title();
    result.pageLoadMs = Date.now() - t0;
    // Start the audio element as the listener's click would, with an analyser
    // on the element's own output.
    await page.evaluate((hz) => {
      const a = document.querySelector('audio');
      const ctx = new AudioContext();
      const src = ctx.createMediaElementSource(a);
      const an = ctx.createAnalyser();
      an.fftSize = 4096;
      // Each reading is one window of its own: a tone that stops shows as
      // stopped at once (the default smoothing lets it fade by ~19 dB/s).
      an.smoothingTimeConstant = 0;
      src.connect(an);
      an.connect(ctx.destination);
      const bins = new Float32Array(an.frequencyBinCount);
      const binHz = ctx.sampleRate / an.fftSize;
      window.__probe = { t0: performance.now(), firstTime: null, audibleAt: null, samples: [], onsetsWall: [],
                         loud: false };
      a.addEventListener('playing', () => { if (window.__probe.firstTime === null) window.__probe.firstTime = performance.now(); });
      a.play().catch((e) => { window.__probe.playError = String(e); });
      ctx.resume();
      setInterval(() => {
        an.getFloatFrequencyData(bins);
        const toneBin = Math.round(hz / binHz);
        let tone = -Infinity;
        for (let i = toneBin - 2; i <= toneBin + 2; ++i) tone = Math.max(tone, bins[i]);
        // The rest: the median bin level from 100 Hz to 3.8 kHz.
        const rest = Array.from(bins.slice(Math.round(100 / binHz), Math.round(3800 / binHz))).sort((x, y) => x - y);
        const median = rest[rest.length >> 1];
        let peakBin = 0;
        for (let i = 1; i < bins.length; ++i) if (bins[i] > bins[peakBin]) peakBin = i;
        const p = window.__probe;
        const s = { t: performance.now() - p.t0, ct: a.currentTime, tone, median, peakHz: peakBin * binHz };
        p.samples.push(s);
        const loud = tone > -70 && tone - median > 20;
        if (p.audibleAt === null && loud) p.audibleAt = s.t;
        // Switch-ons of the receiver tone, in wall-clock milliseconds.
        if (loud && !p.loud) p.onsetsWall.push(performance.timeOrigin + performance.now());
        if (loud) p.loud = true;
        else if (tone - median < 10) p.loud = false;
      }, 100);
    }, toneHz);
    const tAudio = Date.now();
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      const text = await page.$eval('#LiveData', (e) => e.innerText);
      result.liveData.push({ utc: new Date().toISOString(), text });
      await page.waitForTimeout(500);
    }
    const probe = await page.evaluate(() => window.__probe);
    const wallS = (Date.now() - tAudio) / 1000;
    const last = probe.samples[probe.samples.length - 1] || { ct: 0 };
    result.audio = {
      playError: probe.playError || null,
      startToPlayingMs: probe.firstTime === null ? null : probe.firstTime - probe.t0,
      openToPlayingMs: probe.firstTime === null ? null : probe.firstTime - probe.t0 + (tAudio - t0),
      onsetsWallMs: probe.onsetsWall,
      openToAudibleMs: probe.audibleAt === null ? null : probe.audibleAt + (tAudio - t0),
      playToAudibleMs: probe.audibleAt,
      currentTime: last.ct,
      // Wall time since the request minus what was played: how far behind
      // the request's moment the listener hears (the first page's age, up
      // to half a second, comes on top).
      behindS: wallS - last.ct,
      samples: probe.samples.filter((s, i) => i % 5 === 0),
    };
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => { process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) }) + '\n'); process.exit(1); });
