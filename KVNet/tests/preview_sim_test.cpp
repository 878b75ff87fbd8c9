// Live preview over TCP against the simulated device: the frames delivered are the
// device's, streams are shared by key, joins and key-frame requests, refusals, the bit-8
// rule, the bit rate, enveloped sessions and the lifetime rules.
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "media_fixture.h"

using namespace kvmediatest;
using std::chrono::milliseconds;

namespace {

// The device's list, less a trailing 'I' frame that may stay held (nothing announced
// its end).
void ExpectSameFrames(const kvtest::SimProcess& sim, FrameRecorder& r)
{
    std::vector<std::string> types;
    auto dev = DeviceFrames(sim, &types);
    ASSERT_FALSE(dev.empty());
    // A trailing key frame is forgiven only when it is the one frame missing: with 40 device
    // frames ending in 'I' and 39 delivered, the last device entry is dropped before comparing;
    // any other gap is left for EXPECT_EQ to report.
    if (types.back() == "I" && r.Frames() + 1 == dev.size())
        dev.pop_back();
    // The recorded hashes are read under the recorder's own mutex, the same one every other reader
    // here takes before touching r.sha.
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_EQ(r.sha, dev);
}

// The first scenario of each case names the device kind; the envelope check at the end of the loop
// reads it.
struct StreamCase {
    const char* name;
    std::vector<std::string> scenarios;
};

} // namespace

TEST(PreviewTcp, DeliveredFramesAreTheDevicesTable)
{
    MediaTimingsScope mt(FastMedia());
    const StreamCase cases[] = {
        {"plain, 1400 slots", {"device-kind=plain"}},
        {"reversed packs", {"device-kind=plain", "media-reverse"}},
        {"8192 slots with extension", {"device-kind=plain", "media-slot=8192", "media-ext=8"}},
        {"every pack twice", {"device-kind=plain", "media-repeat"}},
        {"audio between video", {"device-kind=plain", "media-audio=3"}},
        {"scrambled session", {"device-kind=scrambled"}},
        {"enveloped session", {"device-kind=srp"}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::SimProcess sim;
        // A copy, so the fixed frame count can be added without touching the shared table.
        auto sc = c.scenarios;
        sc.push_back("media-frames=40");
        ASSERT_TRUE(StartSim(sim, sc));
        Session ss;
        ASSERT_TRUE(ss.Start(sim.tcp_port()));
        FrameRecorder r;
        KVNetPreviewParam p = PreviewParam(r);
        KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
        ASSERT_NE(h, nullptr);
        // media-end only says the simulator has sent its last frame; delivery may lag, hence the
        // second wait for the frame count.
        ASSERT_TRUE(kvtest::WaitFor([&] { return !kvsess::Events(sim, "media-end").empty(); }, milliseconds(10000)));
        const size_t want = DeviceFrames(sim).size();
        // Not asserted: a trailing key frame may stay held, which ExpectSameFrames allows for.
        kvtest::WaitFor([&] { return r.Frames() >= want; }, milliseconds(3000));
        KVNetStopPreview(ss.s, &h);
        // The stop clears the caller's handle through the pointer it was given.
        EXPECT_EQ(h, nullptr);
        ExpectSameFrames(sim, r);
        auto codes = r.Codes();
        // The first three message codes must come in the order 201, 202, 209.
        ASSERT_GE(codes.size(), 3u);
        EXPECT_EQ(codes[0], 201u);
        EXPECT_EQ(codes[1], 202u);
        EXPECT_EQ(codes[2], 209u);
        auto open = kvsess::Events(sim, "media-open");
        // Exactly one stream connection per case: no reopen happened.
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(kvtest::JsonField(open[0], "session_ok"), "true");
        // Only the srp device kind is expected to report an enveloped stream.
        EXPECT_EQ(kvtest::JsonField(open[0], "envelope"), c.scenarios[0] == "device-kind=srp" ? "true" : "false");
    }
}

TEST(PreviewTcp, FrameFileOfRealMediaPacedByItsFrameTimes)
{
    MediaTimingsScope mt(FastMedia());
    kvtest::TempDir dir("media");
    const std::string frm = dir.path() + "/h264_alaw.frm";
    // The frame file is built from the source tree's Python script; its output is thrown away and
    // only the exit status is checked below.
    const std::string cmd = std::string("/usr/bin/python3 ") + KV_SOURCE_DIR + "/tests/media/make_media.py frames " +
                            frm + " --seconds 2 --size 320x180 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    kvtest::SimProcess sim;
    // media-pace sends each frame at its own frame time, which is what the 1.5 s lower bound
    // relies on.
    ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-file=" + frm, "media-pace", "media-slot=8192"}));
    Session ss;
    ASSERT_TRUE(ss.Start(sim.tcp_port()));
    FrameRecorder r;
    KVNetPreviewParam p = PreviewParam(r);
    const auto t0 = std::chrono::steady_clock::now();
    KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
    ASSERT_TRUE(kvtest::WaitFor([&] { return !kvsess::Events(sim, "media-end").empty(); }, milliseconds(15000)));
    // Two seconds of media take about two seconds.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, milliseconds(1500));
    const size_t want = DeviceFrames(sim).size();
    // One frame short is enough: the last key frame may stay held.
    kvtest::WaitFor([&] { return r.Frames() + 1 >= want; }, milliseconds(3000));
    KVNetStopPreview(ss.s, &h);
    ExpectSameFrames(sim, r);
    std::vector<std::string> types;
    DeviceFrames(sim, &types);
    // The real file carries audio, so at least one device frame is typed 'A'.
    EXPECT_NE(std::find(types.begin(), types.end(), "A"), types.end());
}

TEST(PreviewTcp, DamagedStreamsWaitForTheNextKeyFrame)
{
    MediaTimingsScope mt(FastMedia());
    // Frame 0 is 'I'; frames 1-9 'P'; 10 'I'. A lost pack of frame 0 spoils 1-9; a
    // signal pack in frame 3 spoils 3-9; a lost pack of 'P' frame 4 spoils only 4.
    struct {
        const char* name;
        std::string scenario;
        std::vector<int> missing; // device indexes not delivered
    } cases[] = {
        {"key frame pack lost", "media-drop=0:2", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"signal mid-frame", "media-signal=3:3", {3, 4, 5, 6, 7, 8, 9}},
        // Without its first pack the frame's type is unknown: it counts as a key frame.
        {"first pack of a predicted frame lost", "media-drop=4:0", {4, 5, 6, 7, 8, 9}},
        {"every pack twice and reversed", "media-repeat", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::SimProcess sim;
        // 21 frames with the default group of 10: frames 0, 10 and 20 are key frames.
        ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-frames=21", c.scenario}));
        Session ss;
        ASSERT_TRUE(ss.Start(sim.tcp_port()));
        FrameRecorder r;
        KVNetPreviewParam p = PreviewParam(r);
        KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(kvtest::WaitFor([&] { return !kvsess::Events(sim, "media-end").empty(); }, milliseconds(10000)));
        auto dev = DeviceFrames(sim);
        std::vector<std::string> want;
        // Example: for "signal mid-frame", want holds device frames 0-2 and 10-19, 13 hashes in
        // all.
        for (int i = 0; i < 20; ++i) // frame 20 is a trailing 'I'
            if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end())
                want.push_back(dev[static_cast<size_t>(i)]);
        // Waits for as many frames as expected, or three seconds; the comparison below decides.
        kvtest::WaitFor([&] { return r.Frames() >= want.size(); }, milliseconds(3000));
        KVNetStopPreview(ss.s, &h);
        std::lock_guard<std::mutex> l(r.mu);
        // The trailing 'I' is handed on when a repeated pack follows it.
        if (r.sha.size() == want.size() + 1 && r.sha.back() == dev[20])
            r.sha.pop_back();
        EXPECT_EQ(r.sha, want);
    }
}

TEST(PreviewTcp, KeyFrameFollowedByAFarVirtualFrameGetsBit8)
{
    MediaTimingsScope mt(FastMedia());
    // 'I' numbered 1, then 'V' numbered 1 + 1 + skip.
    for (int skip : {4, 0}) {
        SCOPED_TRACE(skip);
        const int v = skip ? 5 : 1;
        kvtest::SimProcess sim;
        ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-frames=12", "media-v=1",
                                   "media-skip=1:" + std::to_string(skip)}));
        Session ss;
        ASSERT_TRUE(ss.Start(sim.tcp_port()));
        FrameRecorder r;
        KVNetPreviewParam p = PreviewParam(r);
        KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
        // Ten frames are enough: only the first one, the key frame, is checked.
        ASSERT_TRUE(kvtest::WaitFor([&] { return r.Frames() >= 10; }, milliseconds(10000)));
        KVNetStopPreview(ss.s, &h);
        std::lock_guard<std::mutex> l(r.mu);
        ASSERT_EQ(r.types[0], 'I');
        // The reference mark is expected on the key frame only for the far case (v 5).
        EXPECT_EQ((r.flags[0] & KV_FRAME_FLAG_REF_MARK) != 0, v == 1 ? false : true);
        // Only the flag differs from what the device sent.
        EXPECT_EQ(r.sha[0] == DeviceFrames(sim)[0], v == 1);
    }
}

TEST(PreviewTcp, SharedByKeyJoinerGetsNoticesAndAKeyFrameFirst)
{
    MediaTimingsScope mt(FastMedia());
    kvtest::SimProcess sim;
    // An endless stream at 100 frames per second with a key frame every 5, so a joiner never waits
    // long for one.
    ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-loop", "media-fps=100", "media-gop=5"}));
    Session ss;
    ASSERT_TRUE(ss.Start(sim.tcp_port()));
    FrameRecorder a, b, c;
    // pb and pa share the stream's key; pc sets the third argument, which makes it a different
    // key.
    KVNetPreviewParam pa = PreviewParam(a), pb = PreviewParam(b), pc = PreviewParam(c, 1, 1);
    // This value comes back as the last byte of the key-frame request body checked below
    // ("...007e").
    pb.reserved0 = 0x7E;
    KVNetPreviewHandle ha = KVNetStartPreview(ss.s, &pa);
    ASSERT_TRUE(kvtest::WaitFor([&] { return a.Frames() >= 3; }, milliseconds(8000)));
    KVNetPreviewHandle hb = KVNetStartPreview(ss.s, &pb);
    ASSERT_NE(hb, nullptr);
    ASSERT_TRUE(kvtest::WaitFor([&] { return b.Frames() >= 3; }, milliseconds(8000)));
    // b joined a's stream: still one device connection.
    EXPECT_EQ(kvsess::Events(sim, "media-open").size(), 1u);
    {
        auto codes = b.Codes();
        ASSERT_GE(codes.size(), 2u);
        // A joiner's codes start at 202, not 201: the stream was already open.
        EXPECT_EQ(codes[0], 202u);
        EXPECT_EQ(codes[1], 209u);
        std::lock_guard<std::mutex> l(b.mu);
        // The first frame a joiner receives is a key frame.
        EXPECT_EQ(b.types[0], 'I');
    }
    // A join sends the device one 8-byte key-frame request.
    ASSERT_TRUE(kvtest::WaitFor([&] { return !kvsess::Events(sim, "iframe-request").empty(); }, milliseconds(3000)));
    auto req = kvsess::Events(sim, "iframe-request");
    EXPECT_EQ(kvtest::JsonField(req[0], "size"), "8");
    EXPECT_EQ(kvtest::JsonStr(req[0], "body"), "01000000" "0001007e");
    // Differing only in auto-reconnect: a second connection.
    KVNetPreviewHandle hc = KVNetStartPreview(ss.s, &pc);
    ASSERT_TRUE(kvtest::WaitFor([&] { return c.Frames() >= 1; }, milliseconds(8000)));
    // c's differing key opened a second device connection.
    EXPECT_EQ(kvsess::Events(sim, "media-open").size(), 2u);
    // The first of two clients leaves: the stream goes on for the other.
    KVNetStopPreview(ss.s, &ha);
    // b's count is taken before a leaves; five more frames prove the stream went on.
    const size_t nb = b.Frames();
    ASSERT_TRUE(kvtest::WaitFor([&] { return b.Frames() >= nb + 5; }, milliseconds(5000)));
    KVNetStopPreview(ss.s, &hb);
    KVNetStopPreview(ss.s, &hc);
    // Force a key frame: 87 with 12 bytes.
    EXPECT_EQ(KVNetForceIFrame(ss.s, 3, 1), 1);
    ASSERT_TRUE(kvtest::WaitFor([&] { return kvsess::Events(sim, "iframe-request").size() >= 2; }, milliseconds(3000)));
    auto force = kvsess::Events(sim, "iframe-request").back();
    EXPECT_EQ(kvtest::JsonField(force, "size"), "12");
    EXPECT_EQ(kvtest::JsonStr(force, "body"), "030000000100000000000000");
    // A null session sends nothing and returns 0.
    EXPECT_EQ(KVNetForceIFrame(nullptr, 3, 1), 0);
}

TEST(PreviewTcp, RefusalsReportTheirCodes)
{
    MediaTimingsScope mt(FastMedia());
    const struct {
        unsigned ack;
        std::vector<unsigned> codes;
    } cases[] = {
        {65, {201, 208, 203}}, {322, {201, 306, 203}}, {68, {201, 308, 203}}, {408, {201, 309, 203}},
        {50, {201, 309, 203}}, {409, {201, 323, 203}}, {99, {201, 203}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.ack);
        kvtest::SimProcess sim;
        ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-ack=" + std::to_string(c.ack)}));
        Session ss;
        ASSERT_TRUE(ss.Start(sim.tcp_port()));
        FrameRecorder r;
        KVNetPreviewParam p = PreviewParam(r);
        KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
        // 203 ends every sequence here, so the list is complete once it appears.
        ASSERT_TRUE(kvtest::WaitFor([&] { return r.Has(203); }, milliseconds(8000)));
        KVNetStopPreview(ss.s, &h);
        // Compared as text so a failure message shows both lists.
        EXPECT_EQ(kvsess::CodesText(r.Codes()), kvsess::CodesText(c.codes));
    }
    // Wrong Seq, wrong subtype, silence: no answer, no refusal code.
    for (const char* sc : {"media-wrong-seq", "media-wrong-subtype", "media-silent"}) {
        SCOPED_TRACE(sc);
        // A separate timing set with recvScale 300, in force only for the life of m2 in this
        // iteration.
        kvmedia::MediaTimings t = FastMedia();
        t.recvScale = 300;
        MediaTimingsScope m2(t);
        kvtest::SimProcess sim;
        ASSERT_TRUE(StartSim(sim, {"device-kind=plain", sc}));
        Session ss;
        ASSERT_TRUE(ss.Start(sim.tcp_port()));
        FrameRecorder r;
        KVNetPreviewParam p = PreviewParam(r);
        KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
        ASSERT_TRUE(kvtest::WaitFor([&] { return r.Has(203); }, milliseconds(8000)));
        KVNetStopPreview(ss.s, &h);
        EXPECT_EQ(kvsess::CodesText(r.Codes()), "201,203");
    }
}

TEST(PreviewTcp, RefusalWithAutoReconnectRetriesAfterBothPauses)
{
    kvmedia::MediaTimings t = FastMedia();
    t.refusedPauseMs = 600;
    t.openRetryMs = 300;
    MediaTimingsScope mt(t);
    kvtest::SimProcess sim;
    ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-ack=65"}));
    Session ss;
    ASSERT_TRUE(ss.Start(sim.tcp_port()));
    FrameRecorder r;
    // The third argument turns on auto-reconnect, so a refusal leads to another open after the
    // pauses rather than to an end.
    KVNetPreviewParam p = PreviewParam(r, 1, 1);
    KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
    ASSERT_TRUE(kvtest::WaitFor([&] { return kvsess::Events(sim, "media-open").size() >= 2; }, milliseconds(10000)));
    KVNetStopPreview(ss.s, &h);
    auto opens = kvsess::Events(sim, "media-open");
    // The simulator's times are in seconds, hence the bounds of 0.85 and 5.0.
    const double gap = kvtest::JsonDouble(opens[1], "time") - kvtest::JsonDouble(opens[0], "time");
    // 600 + 300 ms of pauses; wide margin above for a busy machine.
    EXPECT_GE(gap, 0.85);
    EXPECT_LT(gap, 5.0);
}

TEST(PreviewTcp, BitRateOfAKnownByteCount)
{
    MediaTimingsScope mt(FastMedia());
    kvtest::SimProcess sim;
    ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-frames=30"}));
    Session ss;
    ASSERT_TRUE(ss.Start(sim.tcp_port()));
    FrameRecorder r;
    KVNetPreviewParam p = PreviewParam(r);
    // Whole seconds of the monotonic clock, the unit the bit rate below is worked out over.
    const auto monotonicSeconds = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec);
    };
    const int64_t opened = monotonicSeconds();
    KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
    ASSERT_TRUE(kvtest::WaitFor([&] { return !kvsess::Events(sim, "media-end").empty(); }, milliseconds(10000)));
    ASSERT_TRUE(kvtest::WaitFor([&] { return r.Frames() >= 29; }, milliseconds(5000)));
    // Bytes on the wire: every frame's packs, 12-byte heads included.
    uint64_t bytes = 0;
    for (auto& l : kvsess::Events(sim, "media-frame")) {
        // Each frame's reported size plus 40 bytes, then one 12-byte head per pack of up to 1400
        // bytes: a 3000-byte total takes (3000 + 1399) / 1400 = 3 packs and adds 36 bytes.
        const uint64_t total = 40 + static_cast<uint64_t>(kvtest::JsonInt(l, "size"));
        bytes += total + 12 * ((total + 1399) / 1400);
    }
    const int64_t rate = KVNetGetPreviewBitRate(ss.s, h);
    // Bytes x 8 over the whole seconds since the stream opened (at least 1; a busy machine may
    // take several).
    const int64_t seconds = monotonicSeconds() - opened + 1;
    bool matches = false;
    // Any whole divisor from 1 to seconds is accepted: 100000 bytes with seconds 2 matches a rate
    // of 800000 or 400000.
    for (int64_t k = 1; k <= seconds; ++k)
        matches = matches || rate == static_cast<int64_t>(bytes * 8) / k;
    EXPECT_TRUE(matches) << rate << " for " << bytes << " bytes within " << seconds << " s";
    // Nothing since: the second call in the same second gives 0.
    EXPECT_EQ(KVNetGetPreviewBitRate(ss.s, h), 0);
    // A null session gives 0 rather than reading the handle.
    EXPECT_EQ(KVNetGetPreviewBitRate(nullptr, h), 0);
    KVNetStopPreview(ss.s, &h);
}

TEST(PreviewTcp, StreamClosedByTheDeviceReopensWithAutoReconnect)
{
    MediaTimingsScope mt(FastMedia());
    kvtest::SimProcess sim;
    // After 8 frames the device closes the stream connection instead of just ending it.
    ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-frames=8", "media-end=close"}));
    Session ss;
    ASSERT_TRUE(ss.Start(sim.tcp_port()));
    FrameRecorder r;
    KVNetPreviewParam p = PreviewParam(r, 1, 1);
    KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
    // 204 followed by a fresh 201,202 shows the stream was reopened after the device closed it.
    ASSERT_TRUE(kvtest::WaitFor([&] { return kvsess::CodesText(r.Codes()).find("204,201,202") != std::string::npos; },
                                milliseconds(10000)));
    KVNetStopPreview(ss.s, &h);
    auto codes = kvsess::CodesText(r.Codes());
    // rfind with position 0 is a prefix test: the list must begin with the whole first cycle.
    EXPECT_EQ(codes.rfind("201,202,209,204,201,202", 0), 0u) << codes;
}

TEST(PreviewTcp, ConnectionStopEndsLiveStreamsThenStopOnlyFrees)
{
    MediaTimingsScope mt(FastMedia());
    kvtest::SimProcess sim;
    // An endless stream at 200 frames per second, so frames are still flowing when the session
    // stops.
    ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-loop", "media-fps=200"}));
    auto ss = std::make_unique<Session>();
    ASSERT_TRUE(ss->Start(sim.tcp_port()));
    FrameRecorder r1, r2;
    // Two streams on channels 1 and 2, one with auto-reconnect and one without; the session stop
    // must end both.
    KVNetPreviewParam p1 = PreviewParam(r1, 1, 1), p2 = PreviewParam(r2, 2, 0);
    KVNetPreviewHandle h1 = KVNetStartPreview(ss->s, &p1);
    KVNetPreviewHandle h2 = KVNetStartPreview(ss->s, &p2);
    ASSERT_TRUE(kvtest::WaitFor([&] { return r1.Frames() >= 5 && r2.Frames() >= 5; }, milliseconds(8000)));
    const auto t0 = std::chrono::steady_clock::now();
    // Must end every live stream and return within two seconds.
    KVNetConnectionStop(&ss->s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2000));
    // From here on any frame callback counts in afterStop; the 200 ms sleep gives a late one time
    // to show up.
    r1.stopped = true;
    r2.stopped = true;
    std::this_thread::sleep_for(milliseconds(200));
    // With the session gone, a stop with a null session only frees the handle and clears it.
    KVNetStopPreview(nullptr, &h1);
    KVNetStopPreview(nullptr, &h2);
    EXPECT_EQ(h1, nullptr);
    EXPECT_EQ(r1.afterStop.load() + r2.afterStop.load(), 0);
}

TEST(PreviewTcp, StopFromOwnCallbackIsRefusedOtherStreamAllowed)
{
    MediaTimingsScope mt(FastMedia());
    kvtest::SimProcess sim;
    ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-loop", "media-fps=100"}));
    Session ss;
    ASSERT_TRUE(ss.Start(sim.tcp_port()));
    struct Ctx {
        DevConnection* s;
        // Written once the start returns; the callback ignores frames until then.
        std::atomic<KVNetPreviewHandle> self{nullptr};
        KVNetPreviewHandle other = nullptr;
        // Counts callbacks that saw the handle; reaching 3 shows the stream outlived its refused
        // stop.
        std::atomic<int> tries{0};
        std::atomic<bool> otherStopped{false};
    } ctx{ss.s};
    FrameRecorder ro;
    KVNetPreviewParam po = PreviewParam(ro, 2);
    ctx.other = KVNetStartPreview(ss.s, &po);
    KVNetPreviewParam p{};
    p.nChannel = 1;
    p.pUser = &ctx;
    p.pQuiet = &ctx; // no message callback: codes would go to the session's with this user pointer
    p.dataCallback = [](const KVFrameHead*, uint32_t, void* u) {
        auto* c = static_cast<Ctx*>(u);
        KVNetPreviewHandle h = c->self.load();
        if (!h)
            return; // the start has not returned yet
        // Only the first callback with a known handle tries the stops.
        if (c->tries++ == 0) {
            // h is a local copy: a refused stop leaves ctx.self as it was.
            KVNetStopPreview(c->s, &h); // own stream: refused
            KVNetStopPreview(c->s, &c->other);
            // Stopping a different stream from a callback is allowed and clears that handle.
            c->otherStopped = c->other == nullptr;
        }
    };
    ctx.self = KVNetStartPreview(ss.s, &p);
    // Three callbacks show the stream kept delivering after refusing its own stop.
    ASSERT_TRUE(kvtest::WaitFor([&] { return ctx.tries.load() >= 3; }, milliseconds(8000)));
    EXPECT_TRUE(ctx.otherStopped.load());
    KVNetPreviewHandle self = ctx.self.load();
    // Outside the callback the same stop succeeds and clears the handle.
    KVNetStopPreview(ss.s, &self);
    EXPECT_EQ(self, nullptr);
}

TEST(PreviewTcp, SessionDroppedByTheDeviceWaitsForTheLoginAndReopens)
{
    MediaTimingsScope mt(FastMedia());
    // Each heartbeat of the main connection is answered with a cut message and the
    // connection closed: the session drops every 700 ms and logs in again.
    KVSessionTimings st = kvsess::FastTimings();
    st.heartbeatMs = 700;
    kvsess::TimingsScope ts(st);
    kvtest::SimProcess sim;
    ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "close-mid-reply", "media-loop", "media-fps=100"}));
    Session ss;
    ASSERT_TRUE(ss.Start(sim.tcp_port()));
    FrameRecorder r;
    KVNetPreviewParam p = PreviewParam(r, 1, 1);
    KVNetPreviewHandle h = KVNetStartPreview(ss.s, &p);
    // The stream waits for the new login: 204, then 200, then the reopening 201,202, in that
    // order.
    ASSERT_TRUE(kvtest::WaitFor([&] { return kvsess::CodesText(r.Codes()).find("204,200,201,202") != std::string::npos; },
                                milliseconds(10000)))
        << kvsess::CodesText(r.Codes());
    KVNetStopPreview(ss.s, &h);
    // The reopen needed a second device connection.
    EXPECT_GE(kvsess::Events(sim, "media-open").size(), 2u);
}

namespace {
// Runs a stop on its own thread; a stop that hangs ends the test program with a message
// rather than leaving it to the outer time-out.
void StopWithin(std::function<void()> stop, milliseconds limit, const char* what)
{
    // The flag lives in shared storage and both stop and done are copied into the thread, so the
    // thread never refers to this frame's locals.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([stop, done] {
        stop();
        *done = true;
    });
    if (!kvtest::WaitFor([&] { return done->load(); }, limit)) {
        std::fprintf(stderr, "%s did not return: deadlock\n", what);
        std::fflush(stderr);
        // _Exit ends the process without joining t, which would block on the hung stop, and
        // without running destructors.
        std::_Exit(1);
    }
    t.join();
}

struct CrossCtx {
    // A pointer to the session pointer, so the callback reads whatever value it holds at the time
    // of the call.
    DevConnection** s = nullptr;
    std::atomic<KVNetPreviewHandle> self{nullptr};
    KVNetPreviewHandle other = nullptr;
    std::atomic<bool> go{false};
    // 0 until the callback acts; 1 is the expected outcome, 2 the other.
    std::atomic<int> acted{0};
    std::atomic<int> calls{0};
    // Set just before the callback sleeps, so the test can start the session stop while a callback
    // is inside.
    std::atomic<bool> inside{false};
    bool stopSession = false; // else: stop the other stream
};

void CrossCallback(const KVFrameHead*, uint32_t, void* u)
{
    auto* c = static_cast<CrossCtx*>(u);
    // Counted on every call, so the test knows frames flow before setting go.
    ++c->calls;
    // Acts once, and only after the test has set go.
    if (!c->go.load() || c->acted.load() != 0)
        return;
    if (c->stopSession) {
        // A local copy: a refused stop leaves it non-null, which records 1.
        DevConnection* s = *c->s;
        KVNetConnectionStop(&s); // waits for this very thread: refused
        c->acted = s ? 1 : 2;
        return;
    }
    // Give the session's stop time to begin: it is ending this stream meanwhile.
    c->inside = true;
    // The session stop starts during this sleep and reaches this stream first, as it was attached
    // first.
    std::this_thread::sleep_for(milliseconds(300));
    // With a null session this stop only frees the other handle, which the session stop may be
    // ending at the same time.
    KVNetStopPreview(nullptr, &c->other);
    c->acted = c->other == nullptr ? 1 : 2;
}
} // namespace

// A callback that stops another stream while the session's stop is ending its own stream,
// and a session stop from a stream's callback: neither may hang.
TEST(PreviewTcp, StopsFromCallbacksDuringSessionStopNeverHang)
{
    for (const bool stopSession : {false, true}) {
        SCOPED_TRACE(stopSession ? "session stop from a callback" : "other stream stopped from a callback");
        MediaTimingsScope mt(FastMedia());
        kvtest::SimProcess sim;
        ASSERT_TRUE(StartSim(sim, {"device-kind=plain", "media-loop", "media-fps=100"}));
        auto ss = std::make_unique<Session>();
        ASSERT_TRUE(ss->Start(sim.tcp_port()));
        CrossCtx ctx;
        ctx.s = &ss->s;
        ctx.stopSession = stopSession;
        KVNetPreviewParam p{};
        p.nChannel = 1;
        p.pUser = &ctx;
        p.pQuiet = &ctx;
        p.dataCallback = &CrossCallback;
        // The callback may run before this store, so it reads self atomically.
        ctx.self = KVNetStartPreview(ss->s, &p); // attached first: ended first
        FrameRecorder ro;
        KVNetPreviewParam po = PreviewParam(ro, 2);
        ctx.other = KVNetStartPreview(ss->s, &po);
        ASSERT_TRUE(ctx.self.load() && ctx.other);
        // Both streams must be delivering before the callback is allowed to act.
        ASSERT_TRUE(kvtest::WaitFor([&] { return ro.Frames() >= 2 && ctx.calls.load() >= 2; }, milliseconds(8000)));
        ctx.go = true;
        if (stopSession) {
            // A hang here ends the process with a message instead of waiting for the outer
            // time-out.
            if (!kvtest::WaitFor([&] { return ctx.acted.load() != 0; }, milliseconds(10000))) {
                std::fprintf(stderr, "KVNetConnectionStop from a callback did not return: deadlock\n");
                std::fflush(stderr);
                std::_Exit(1);
            }
            EXPECT_EQ(ctx.acted.load(), 1); // refused: the handle stayed
        }
        if (!stopSession) {
            // The session stop begins only once the callback is inside its sleep, so the two
            // overlap.
            ASSERT_TRUE(kvtest::WaitFor([&] { return ctx.inside.load(); }, milliseconds(8000)));
        }
        StopWithin([&] { KVNetConnectionStop(&ss->s); }, milliseconds(10000), "KVNetConnectionStop");
        // A successful session stop clears the caller's session pointer.
        EXPECT_EQ(ss->s, nullptr);
        if (!stopSession) {
            EXPECT_EQ(ctx.acted.load(), 1);
        }
        KVNetPreviewHandle self = ctx.self.load();
        // After the session stop, stops with a null session only free the handles.
        KVNetStopPreview(nullptr, &self);
        KVNetStopPreview(nullptr, &ctx.other);
    }
}
