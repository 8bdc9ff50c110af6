"""WAV files and tone measurements for the end-to-end audio tests, in plain
Python (no numpy on the test machines).

Samples are 16-bit mono PCM as the program's file devices read and write them.
The measurements are written for the sizes the tests use (a few million
samples): single passes over an array('h'), no per-sample function calls in
the long loops.
"""
import array
import math
import struct
import sys

RATE = 48000
FULL_SCALE = 32767


# ---------------------------------------------------------------- files

def read_wav(path):
    """(rate, channels, bits, samples) of a PCM WAV file; samples is an
    array('h') of the data chunk as far as the file holds it. Raises
    ValueError for a file that is not RIFF/WAVE with fmt and data chunks."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("%s: not a RIFF/WAVE file" % path)
    riff_size = struct.unpack_from("<I", data, 4)[0]
    if riff_size + 8 > len(data):
        raise ValueError("%s: RIFF size %d beyond the file's %d bytes" % (path, riff_size, len(data)))
    at, fmt = 12, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        body = at + 8
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", data, body)
        elif tag == b"data":
            if fmt is None:
                raise ValueError("%s: data before fmt" % path)
            if body + size > len(data):
                raise ValueError("%s: data size %d beyond the file" % (path, size))
            code, channels, rate, _, _, bits = fmt
            if code != 1 or bits != 16:
                raise ValueError("%s: not 16-bit PCM" % path)
            samples = array.array("h")
            samples.frombytes(data[body:body + size - size % 2])
            if sys.byteorder != "little":
                samples.byteswap()
            return rate, channels, bits, samples
        at = body + size + (size & 1)
    raise ValueError("%s: no data chunk" % path)


def write_wav(path, samples, rate=RATE):
    """Writes a 16-bit mono PCM WAV file from a sequence of ints."""
    pcm = array.array("h", samples)
    if sys.byteorder != "little":
        pcm.byteswap()
    raw = pcm.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(raw)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(raw))
    with open(path, "wb") as f:
        f.write(header + raw)


def tone(freq, seconds, dbfs, rate=RATE):
    """array('h') of a cosine at freq Hz with peak level dbfs (dB below full scale)."""
    amp = FULL_SCALE * 10.0 ** (dbfs / 20.0)
    w = 2.0 * math.pi * freq / rate
    return array.array("h", (int(round(amp * math.cos(w * i))) for i in range(int(seconds * rate))))


# ---------------------------------------------------------- measurements

def goertzel_power(x, freq, start=0, stop=None, rate=RATE):
    """Mean power (in squared sample units) of the component at freq Hz in
    x[start:stop]: a pure cosine of peak A gives A*A/4 ... A*A/2 depending on
    the window; compare powers of one window with each other."""
    stop = len(x) if stop is None else stop
    n = stop - start
    coeff = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for i in range(start, stop):
        s1, s2 = x[i] + coeff * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return power / (n * n)


def zero_crossing_frequency(x, start, stop, rate=RATE):
    """Frequency in Hz of the tone in x[start:stop] from a least-squares line
    through its rising zero crossings (each placed by linear interpolation
    between the two samples around it). Returns (frequency, crossings)."""
    times = []
    prev = x[start]
    for i in range(start + 1, stop):
        cur = x[i]
        if prev < 0 <= cur:
            times.append(i - 1 + (-prev) / (cur - prev))
        prev = cur
    n = len(times)
    if n < 3:
        raise ValueError("too few zero crossings: %d" % n)
    # times[j] = t0 + j * period
    mean_j = (n - 1) / 2.0
    mean_t = sum(times) / n
    num = sum((j - mean_j) * (t - mean_t) for j, t in enumerate(times))
    den = sum((j - mean_j) ** 2 for j in range(n))
    period = num / den
    return rate / period, n


def fit_sinusoid(x, freq, start, stop, rate=RATE):
    """Least-squares a, b with x[k] ~ a cos(w k) + b sin(w k) over x[start:stop]
    (k the absolute sample index). Returns (amplitude, phase) so that
    x[k] ~ amplitude * cos(w k + phase)."""
    w = 2.0 * math.pi * freq / rate
    scc = sss = scs = sxc = sxs = 0.0
    for k in range(start, stop):
        c, s = math.cos(w * k), math.sin(w * k)
        v = x[k]
        scc += c * c
        sss += s * s
        scs += c * s
        sxc += v * c
        sxs += v * s
    det = scc * sss - scs * scs
    a = (sxc * sss - sxs * scs) / det
    b = (sxs * scc - sxc * scs) / det
    # a cos + b sin = R cos(wk - atan2(b, a))
    return math.hypot(a, b), -math.atan2(b, a)


def envelope_line(x, freq, amplitude, phase, start, stop, lo=0.1, hi=0.9, rate=RATE):
    """The envelope of a tone ramp, sample by sample, as x[k] / (amplitude *
    carrier[k]) where the carrier is known (|carrier| >= 0.5); a line fitted
    through the points with lo < envelope < hi. Returns (slope per sample,
    intercept, points used); envelope(k) ~ intercept + slope * k."""
    w = 2.0 * math.pi * freq / rate
    pts = []
    for k in range(start, stop):
        c = math.cos(w * k + phase)
        if abs(c) < 0.5:
            continue
        v = x[k]
        # The program truncates toward zero: the value was half a step larger on average.
        v = v + 0.5 if v > 0 else (v - 0.5 if v < 0 else 0.0)
        e = v / (amplitude * c)
        if lo < e < hi:
            pts.append((k, e))
    n = len(pts)
    if n < 3:
        raise ValueError("too few ramp points: %d" % n)
    mk = sum(k for k, _ in pts) / n
    me = sum(e for _, e in pts) / n
    skk = sum((k - mk) ** 2 for k, _ in pts)
    ske = sum((k - mk) * (e - me) for k, e in pts)
    slope = ske / skk
    return slope, me - slope * mk, n


def active_regions(x, threshold, merge_gap, min_length=1):
    """[(first, end)] of the runs where |x| > threshold, runs closer than
    merge_gap samples joined (a tone crosses zero twice a period)."""
    regions = []
    first = last = None
    for i, v in enumerate(x):
        if v > threshold or v < -threshold:
            if first is None:
                first = i
            elif i - last > merge_gap:
                regions.append((first, last + 1))
                first = i
            last = i
    if first is not None:
        regions.append((first, last + 1))
    return [r for r in regions if r[1] - r[0] >= min_length]


def block_snr(x, freq, start, stop, block, rate=RATE):
    """Tone-to-rest ratio over x[start:stop] cut into blocks of `block` samples:
    in each block the best-fitting sinusoid at freq (own amplitude and phase)
    is the tone and everything else (noise, distortion, gaps, phase jumps,
    replayed stale samples) the rest. Returns (snr_dB, tone_power, rest_power,
    worst block snr_dB) with powers as mean squares in sample units.
    A block should hold whole periods of freq, which makes the cosine and sine
    orthogonal over it."""
    w = 2.0 * math.pi * freq / rate
    period = rate / freq
    if abs(block / period - round(block / period)) > 1e-9:
        raise ValueError("block of %d samples is not whole periods of %g Hz" % (block, freq))
    cos_t = [math.cos(w * i) for i in range(block)]
    sin_t = [math.sin(w * i) for i in range(block)]
    tone_e = rest_e = 0.0
    worst = float("inf")
    half = block / 2.0
    for b0 in range(start, stop - block + 1, block):
        seg = x[b0:b0 + block]
        sc = sum(map(float.__mul__, map(float, seg), cos_t))
        ss = sum(map(float.__mul__, map(float, seg), sin_t))
        total = float(sum(v * v for v in seg))
        t = (sc * sc + ss * ss) / half
        r = max(total - t, 0.0)
        tone_e += t
        rest_e += r
        if r > 0:
            worst = min(worst, 10.0 * math.log10(t / r) if t > 0 else -999.0)
    n = ((stop - start) // block) * block
    tone_p, rest_p = tone_e / n, rest_e / n
    snr = 10.0 * math.log10(tone_p / rest_p) if rest_p > 0 else float("inf")
    return snr, tone_p, rest_p, worst


def window_rms(x, start, stop, window, hop):
    """[(first sample, rms)] of windows of `window` samples every `hop`."""
    out = []
    for w0 in range(start, stop - window + 1, hop):
        seg = x[w0:w0 + window]
        out.append((w0, math.sqrt(sum(v * v for v in seg) / window)))
    return out


def longest_low_run(rms, level, window):
    """(length in samples, first sample) of the longest stretch covered by
    consecutive windows whose rms is below level; (0, None) if none."""
    best, best_at = 0, None
    run_start = None
    for w0, r in rms:
        if r < level:
            if run_start is None:
                run_start = w0
            if w0 + window - run_start > best:
                best, best_at = w0 + window - run_start, run_start
        else:
            run_start = None
    return best, best_at
