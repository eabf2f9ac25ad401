/*
 * Holds the process-wide counters and the camera table, and writes them out as one exposition.
 * Events elsewhere in the program bump a cell picked by an enumeration value; renderProxy() later
 * walks the same arrays and labels each cell through the matching name() overload. A Viewer ties
 * the per-camera and per-transport figures to one playing session: play() raises them and the
 * destructor lowers them again. Counters are read one after another without a common lock, so
 * figures in one scrape may differ slightly from each other.
 */
#include "metrics/ProxyMetrics.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "metrics/Exposition.h"
#ifndef _WIN32
#include "metrics/ProcessStats.h"
#endif

namespace metrics {

namespace {

// Rows of the per-camera table; QPROXY_METRICS_CAMERAS changes it (1 to 10000).
size_t cameraRows()
{
    // Read once, while the global table below is constructed, so setting the variable later has no
    // effect. Text that is not a number gives 0 and so falls back to 100 rows, as does 10001;
    // "50x" gives 50.
    const char* env = std::getenv("QPROXY_METRICS_CAMERAS");
    const long n = env ? std::strtol(env, nullptr, 10) : 0;
    return n >= 1 && n <= 10000 ? size_t(n) : 100;
}

template <typename E, size_t N> constexpr std::string_view pick(E e, const std::string_view (&names)[N])
{
    // An enumerator added without a label stops the build here. Only the number is checked, not
    // the order: the labels must stand in the order of the enumerators, or figures appear under
    // the wrong name.
    static_assert(N == size_t(E::Count));
    return size_t(e) < N ? names[size_t(e)] : "?";
}

// Each family is written from an array indexed by one enumeration.
template <typename E, typename Cell>
void byLabel(Exposition& out, std::string_view name, std::string_view type, std::string_view help,
             std::string_view label, const Cell (&cells)[size_t(E::Count)])
{
    out.family(name, type, help);
    // The qualified call is needed because the parameter called name hides the functions of that
    // name. Cells still at 0 are written too, so every label value is present from the first
    // scrape.
    for (size_t i = 0; i < size_t(E::Count); ++i)
        out.sample(name, {{label, metrics::name(E(i))}}, cells[i].get());
}

}  // namespace

ProxyCounters proxy;
CameraTable cameras(cameraRows());
std::atomic<bool> enabled{false};

// The overloads return views into static arrays, so the text outlives the call and can be handed
// on as a label without a copy.
std::string_view name(Conn v)
{
    static constexpr std::string_view n[] = {"new", "rtsp", "web", "onvif", "websocket", "tunnel", "console"};
    return pick(v, n);
}
std::string_view name(Transport v)
{
    static constexpr std::string_view n[] = {"tcp", "udp", "websocket", "tunnel", "converter"};
    return pick(v, n);
}
std::string_view name(Link v)
{
    static constexpr std::string_view n[] = {"authenticated", "refused", "not_found",
                                             "unavailable",   "error",   "connect_failed"};
    return pick(v, n);
}
std::string_view name(End v)
{
    static constexpr std::string_view n[] = {"viewer_left", "timeout", "send_failure", "upstream_closed"};
    return pick(v, n);
}
std::string_view name(Refused v)
{
    static constexpr std::string_view n[] = {"400", "401", "403", "404", "quicksand"};
    return pick(v, n);
}
std::string_view name(OnvifGroup v)
{
    static constexpr std::string_view n[] = {"device", "media", "ptz", "imaging", "other"};
    return pick(v, n);
}
std::string_view name(OnvifResult v)
{
    static constexpr std::string_view n[] = {"ok", "fault"};
    return pick(v, n);
}

Viewer::~Viewer()
{
    // A session that never played raised nothing, so there is nothing to lower and no ending to
    // count.
    if (!playing()) return;
    cameras.leave(row_);
    proxy.viewers[size_t(transport())].sub();
    const uint8_t why = reason_.load();
    // The stored reason is a plain number; one outside the enumeration is counted as the viewer
    // having left, which also keeps the index inside the array.
    proxy.sessionsEnded[why < count<End>() ? why : size_t(End::ViewerLeft)].add();
}

void Viewer::play(std::string_view server, std::string_view camera, Transport t)
{
    if (playing()) return;  // a second PLAY of the same session is the same viewer
    // The row is kept for the destructor, which must give back this very one; looking the camera
    // up again by name could not tell a table row from the overflow row.
    row_ = cameras.enter(server, camera);
    transport_.store(t, std::memory_order_relaxed);
    // This gauge falls again when the viewer ends, while the started counter on the next line only
    // grows.
    proxy.viewers[size_t(t)].add();
    proxy.viewersStarted[size_t(t)].add();
}

Link linkError(int code)
{
    // Codes 1, 3 and 4 share one outcome, and a code not listed, such as 7 or a negative one,
    // counts as Error.
    switch (code) {
    case 2:
        return Link::Refused;
    case 0:
        return Link::NotFound;
    case 1:
    case 3:
    case 4:
        return Link::Unavailable;
    default:
        return Link::Error;
    }
}

void refusedStatus(int status)
{
    // Count stands for "no label here": a status such as 500 maps to it and is not counted, and it
    // must not be used as an index, being one past the last cell. The quicksand label is never
    // reached from a status.
    const Refused r = status == 400   ? Refused::BadRequest
                      : status == 401 ? Refused::Unauthorized
                      : status == 403 ? Refused::Forbidden
                      : status == 404 ? Refused::NotFound
                                      : Refused::Count;
    if (r != Refused::Count) proxy.refused[size_t(r)].add();
}

void onvifAnswered(std::string_view service, std::string_view status)
{
    // Finds the word anywhere in the service text, whatever its letter case. Just the text is
    // lowered, so the words passed in must be lower case. The cast is needed because tolower is
    // undefined for negative char values.
    const auto has = [service](std::string_view word) {
        return std::search(service.begin(), service.end(), word.begin(), word.end(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               }) != service.end();
    };
    // The first match wins, so the order matters: a text with both "media" and "ptz" counts as
    // Ptz, and "device" is tried last of the four.
    const OnvifGroup g = has("ptz")       ? OnvifGroup::Ptz
                         : has("imaging") ? OnvifGroup::Imaging
                         : has("media")   ? OnvifGroup::Media
                         : has("device")  ? OnvifGroup::Device
                                          : OnvifGroup::Other;
    // A status of "200 OK" counts as Ok; one that does not begin with 200, an empty one included,
    // is a Fault.
    proxy.onvif[size_t(g)][size_t(status.starts_with("200") ? OnvifResult::Ok : OnvifResult::Fault)].add();
}

std::string renderProxy(const std::string& extraFamilies)
{
    Exposition out;
    out.family("qproxy_build_info", "gauge", "Always 1; the labels name the build.");
    out.sample("qproxy_build_info", {{"version", QPROXY_VERSION}}, int64_t(1));
    byLabel<Conn>(out, "qproxy_connections", "gauge", "Client connections open, by what they carry.", "kind",
                  proxy.connections);

    out.family("qproxy_camera_viewers", "gauge",
               "Viewers playing each camera (rows beyond the table's size are summed under _other).");
    // snapshot() returns a copy, so the table's lock is not held while the text is built and
    // viewers can come and go meanwhile.
    for (const CameraTable::Row& r : cameras.snapshot())
        out.sample("qproxy_camera_viewers", {{"server", r.server}, {"camera", r.camera}}, r.viewers);
    byLabel<Transport>(out, "qproxy_viewers", "gauge", "Viewers playing, by transport.", "transport",
                       proxy.viewers);
    byLabel<Transport>(out, "qproxy_viewers_started_total", "counter", "Viewers that started playing.",
                       "transport", proxy.viewersStarted);
    byLabel<Transport>(out, "qproxy_sent_bytes_total", "counter", "Media bytes sent to viewers.", "transport",
                       proxy.bytes);
    byLabel<Transport>(out, "qproxy_sent_packets_total", "counter",
                       "Media packets (RTP packets, WebSocket messages) sent to viewers.", "transport",
                       proxy.packets);
    byLabel<End>(out, "qproxy_viewer_sessions_ended_total", "counter", "Viewer sessions ended, by reason.",
                 "reason", proxy.sessionsEnded);

    out.single("qproxy_upstream_links", "gauge", "Links to streaming servers open.", proxy.linksOpen.get());
    byLabel<Link>(out, "qproxy_upstream_links_opened_total", "counter",
                  "Links to streaming servers opened, by the server's first answer.", "outcome",
                  proxy.linksOpened);
    byLabel<Refused>(out, "qproxy_requests_refused_total", "counter",
                     "Requests refused, by status (quicksand: left unanswered).", "status", proxy.refused);

    out.family("qproxy_onvif_requests_total", "counter", "ONVIF SOAP requests, by service and result.");
    // Two labels per sample, so byLabel() does not fit; 5 groups by 2 results give 10 samples
    // under the single family header above.
    for (size_t g = 0; g < count<OnvifGroup>(); ++g)
        for (size_t r = 0; r < count<OnvifResult>(); ++r)
            out.sample("qproxy_onvif_requests_total",
                       {{"group", name(OnvifGroup(g))}, {"result", name(OnvifResult(r))}},
                       proxy.onvif[g][r].get());
    out.single("qproxy_discovery_replies_total", "counter", "WS-Discovery probe matches answered.",
               proxy.discoveryReplies.get());
    out.single("qproxy_converters_running", "gauge", "Converter processes running.",
               proxy.convertersRunning.get());
    out.single("qproxy_converters_started_total", "counter", "Converter processes started.",
               proxy.convertersStarted.get());
    out.single("qproxy_converters_failed_total", "counter", "Converter processes that could not be started.",
               proxy.convertersFailed.get());
#ifndef _WIN32
    writeProcessMetrics(out);
#endif
    // The extra text is appended unchanged, so it must already be whole families in the same
    // format, each ending in a line feed, with names not used above.
    return out.text() + extraFamilies;
}

}  // namespace metrics
