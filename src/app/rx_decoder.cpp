// Live decoding of the receiver audio; see rx_decoder.h.
#include "app/rx_decoder.h"

#include <cstring>
#include <ctime>

#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "keyer/audio_cw_decoder.h"
#include "platform/worker_thread.h"
#include "web/http_server.h"

#define RXDEC_STACK (256 * 1024)
#define RXDEC_CHUNK 256          // samples per decoder call
#define RXDEC_LINE_PAUSE_TICKS 20 // 2 s without a new character ends a printed line

static AudioCwDecoder s_decoder; // all channels closed until the thread runs
static WorkerThread s_worker;
static int s_sensitivity = -1; // as last applied by the thread

static void SleepMs(int ms)
{
    timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

static void Body(WorkerThread *w, uint32_t generation, void *)
{
    static float chunk[RXDEC_CHUNK];
    DspContext *dsp = &g_Dsp;
    int input_index = dsp->InputFifo.write_index.load(std::memory_order_acquire);
    int network_index = dsp->NetworkFifo.write_index.load(std::memory_order_acquire);
    int network_last = network_index, quiet_ms = RXDEC_NETWORK_QUIET_MS;
    s_sensitivity = g_AudioSettings.AudioDecoderSensitivity.load();
    AudioCwDecoder_Init(&s_decoder, 0, s_sensitivity);
    while (WorkerThread_MayRun(w, generation)) {
        SleepMs(RXDEC_PERIOD_MS);
        int sens = g_AudioSettings.AudioDecoderSensitivity.load();
        if (sens != s_sensitivity) {
            s_sensitivity = sens;
            AudioCwDecoder_SetSensitivity(&s_decoder, sens);
        }
        // The network audio while it flows, else the capture; the one not
        // read is skipped to its newest sample.
        int net_now = dsp->NetworkFifo.write_index.load(std::memory_order_acquire);
        quiet_ms = net_now != network_last ? 0 : (quiet_ms < RXDEC_NETWORK_QUIET_MS ? quiet_ms + RXDEC_PERIOD_MS : quiet_ms);
        network_last = net_now;
        AudioFifo *fifo = quiet_ms < RXDEC_NETWORK_QUIET_MS ? &dsp->NetworkFifo : &dsp->InputFifo;
        int *index = fifo == &dsp->NetworkFifo ? &network_index : &input_index;
        if (fifo == &dsp->NetworkFifo)
            input_index = dsp->InputFifo.write_index.load(std::memory_order_acquire);
        else
            network_index = net_now;
        int filled = AudioFifo_FilledFrom(fifo, *index);
        if (filled > AUDIO_FIFO_SIZE / 2) { // fell behind (a stall): the newest half ring
            *index = (fifo->write_index.load(std::memory_order_acquire) - AUDIO_FIFO_SIZE / 2) & AUDIO_FIFO_MASK;
            filled = AUDIO_FIFO_SIZE / 2;
        }
        while (filled > 0) {
            int n = AudioFifo_ReadFrom(fifo, index, chunk, filled < RXDEC_CHUNK ? filled : RXDEC_CHUNK);
            if (n <= 0)
                break;
            AudioCwDecoder_Process(&s_decoder, chunk, n);
            filled -= n;
        }
    }
    AudioCwDecoder_Init(&s_decoder, 0, s_sensitivity); // stopped: no signal is shown any more
}

void RxDecoder_Tick()
{
    static int s_shownOnWeb = 0;
    if (!s_shownOnWeb) { // the live data of the web pages shows what is decoded
        s_shownOnWeb = 1;
        HttpSrv_SetAudioDecoder(&s_decoder);
    }
    int want = g_AudioSettings.AudioDecoder.load() && DSP_ThreadState(&g_Dsp) == DSP_THREAD_RUNNING;
    int state = WorkerThread_State(&s_worker);
    int running = state == WORKER_LAUNCHED || state == WORKER_RUNNING;
    if (want && !running)
        WorkerThread_Start(&s_worker, "rx-decoder", RXDEC_STACK, Body, nullptr);
    else if (!want && WorkerThread_Busy(&s_worker))
        WorkerThread_Stop(&s_worker);
}

void RxDecoder_Stop()
{
    if (WorkerThread_Busy(&s_worker))
        WorkerThread_Stop(&s_worker);
}

int RxDecoder_Running() { return WorkerThread_State(&s_worker) == WORKER_RUNNING; }

const AudioCwDecoder *RxDecoder_Decoder() { return &s_decoder; }

void RxDecoder_PrintLines(FILE *out)
{
    static char line[ACWD_MAX_CHANNELS][RXDEC_LINE + 1];
    static int len[ACWD_MAX_CHANNELS], idle[ACWD_MAX_CHANNELS], pitch[ACWD_MAX_CHANNELS];
    static uint32_t read_pos[ACWD_MAX_CHANNELS], serial[ACWD_MAX_CHANNELS];
    for (int c = 0; c < ACWD_MAX_CHANNELS; ++c) {
        const AcwdChannel &ch = s_decoder.Ch[c];
        uint32_t ser = ch.Serial.load(std::memory_order_acquire);
        if (ser != serial[c]) { // another signal in this slot: start from its text
            serial[c] = ser;
            read_pos[c] = ch.TextStart.load(std::memory_order_relaxed);
            len[c] = 0;
        }
        char buf[ACWD_TEXT_SIZE + 1];
        int n = AudioCwDecoder_ReadText(&s_decoder, c, &read_pos[c], buf, sizeof buf);
        if (n > 0)
            pitch[c] = (ch.Pitch_cHz.load(std::memory_order_relaxed) + 50) / 100;
        idle[c] = n > 0 ? 0 : idle[c] + 1;
        for (int i = 0; i < n; ++i) {
            if (buf[i] == ' ' && (len[c] == 0 || line[c][len[c] - 1] == ' '))
                continue;
            line[c][len[c]++] = buf[i];
            if (len[c] >= RXDEC_LINE)
                idle[c] = RXDEC_LINE_PAUSE_TICKS; // full: out now
            if (len[c] >= RXDEC_LINE)
                break;
        }
        if (len[c] > 0 && idle[c] >= RXDEC_LINE_PAUSE_TICKS) {
            while (len[c] > 0 && line[c][len[c] - 1] == ' ')
                --len[c];
            line[c][len[c]] = '\0';
            if (len[c] > 0)
                fprintf(out, "rx-audio: %d Hz: %s\n", pitch[c], line[c]);
            len[c] = 0;
        }
    }
    fflush(out);
}
