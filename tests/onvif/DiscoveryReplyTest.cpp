// The ProbeMatches reply, byte for byte, and which probes get one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "session/OnvifDiscovery.h"

namespace {

// `types` is inserted as raw XML, so a caller can pass a whole Types element, an empty one or
// nothing. An empty messageId leaves out the whole MessageID element instead of writing an empty
// one.
std::string probe(const std::string& types, const std::string& messageId = "urn:uuid:0a6dc791-2e6f-4a5d")
{
    std::string idElement = messageId.empty() ? "" : "<a:MessageID>" + messageId + "</a:MessageID>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<Envelope xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
           "xmlns=\"http://www.w3.org/2003/05/soap-envelope\">\r\n"
           "<Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>" +
           idElement + "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></Header>\r\n<Body><Probe>" +
           types + "</Probe></Body></Envelope>\n";
}

// ONVIF_CheckDiscovery works in place: the buffer holds the probe on entry and the reply
// afterwards, and an empty result means no answer. The buffer is static and reused, but the caller
// gets a std::string copy, so a later call does not change an earlier result.
std::string reply(const std::string& text, int slot, const char* address)
{
    static char buf[20000];
    copyField(buf, text);
    ONVIF_CheckDiscovery(buf, sizeof buf, slot, address);
    return buf;
}

// Builds the full reply for comparison. The MessageID is made of four rand() values, so the caller
// must seed with the same number just before asking for the real reply.
std::string expected(const std::string& relatesTo, int slot, const std::string& host, const std::string& port,
                     const std::string& address, const std::string& webPort, unsigned seed)
{
    std::srand(seed);
    // A braced list is evaluated from left to right, which fixes the order of the four calls.
    // Inside one long concatenation the order would be up to the compiler.
    const int r[4] = {std::rand(), std::rand(), std::rand(), std::rand()};
    char n[12];
    // Slots count from 0 but names count from 1 with two digits: slot 0 becomes "01".
    std::snprintf(n, sizeof n, "%02d", slot + 1);
    // Host and port are joined differently in two places. For qss1 and 4444 the endpoint address
    // has "qss14444", while the location scope has "qss1-4444-01".
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soapenv:Envelope xmlns:soapenv=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsadis=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><soapenv:Header>"
           "<wsadis:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsadis:To>"
           "<wsadis:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsadis:Action>"
           "<wsadis:MessageID>uuid:" +
           std::to_string(r[0]) + "-" + std::to_string(r[1]) + "-" + std::to_string(r[2]) + "-" +
           std::to_string(r[3]) + "</wsadis:MessageID><wsadis:RelatesTo>" + relatesTo +
           "</wsadis:RelatesTo><d:AppSequence MessageNumber=\"1\" InstanceId=\"1\"></d:AppSequence>"
           "</soapenv:Header><soapenv:Body><d:ProbeMatches><d:ProbeMatch><wsadis:EndpointReference>"
           "<wsadis:Address>urn:uuid:000000061BB5-" +
           std::to_string(slot + 1) + "-" + host + port + "-" + address +
           "</wsadis:Address></wsadis:EndpointReference>"
           "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"
           "<d:Scopes>onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/model/QProxy/QProxy "
           "onvif://www.onvif.org/hardware/QProxy onvif://www.onvif.org/name/Quorvel-" +
           n + " onvif://www.onvif.org/location/QSS/" + host + "-" + port + "-" + n +
           "</d:Scopes><d:XAddrs>http://" + address + ":" + webPort +
           "/onvif/device_service</d:XAddrs><d:MetadataVersion>21</d:MetadataVersion>"
           "</d:ProbeMatch></d:ProbeMatches></soapenv:Body></soapenv:Envelope>";
}

// Fills the global config that the responder reads, with three slots whose web port and host
// differ, so a reply built from the wrong slot shows up in the comparison.
class DiscoveryReply : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Slots 0 to 2 exist, which makes 3 the first slot number out of range.
        config.webPortCount = 3;
        const char* ports[] = {"8080", "8081", "8082"};
        const char* hosts[] = {"qss1", "qss2", "qss3"};
        for (int i = 0; i < 3; ++i) {
            copyField(config.webPorts[i], ports[i]);
            copyField(config.slotServerHosts[i], hosts[i]);
            copyField(config.slotServerPorts[i], "4444");
        }
        copyField(config.ourAddress, "10.1.2.3");
        copyField(config.macAddress, "00:00:00:06:1B:B5");
    }
};

TEST_F(DiscoveryReply, RepliesByteForByte)
{
    struct Case {
        int slot;
        const char* address;
        const char* announced;
        const char* webPort;
        const char* host;
    } cases[] = {
        {0, "", "10.1.2.3", "8080", "qss1"},
        {2, "", "10.1.2.3", "8082", "qss3"},
        {0, "192.0.2.7", "192.0.2.7", "8080", "qss1"},
        {1, "0.0.0.0", "10.1.2.3", "8081", "qss2"},
    };
    for (const auto& c : cases) {
        // Must come right before the reply is made: a rand() call in between would shift the four
        // numbers. expected() seeds again with the same 11.
        std::srand(11);
        const std::string got = reply(probe("<Types>dn:NetworkVideoTransmitter</Types>"), c.slot, c.address);
        EXPECT_EQ(got,
                  expected("urn:uuid:0a6dc791-2e6f-4a5d", c.slot, c.host, "4444", c.announced, c.webPort, 11))
            << c.slot << " " << c.address;
    }
}

// The type list is matched by whole local names. The prefix does not matter, surrounding white
// space is ignored and one match in the list is enough, but a longer name such as
// NetworkVideoTransmitterX does not count.
TEST_F(DiscoveryReply, WhichProbesAreAnswered)
{
    // 259 characters is the longest MessageID that is repeated in a reply. With one more the probe
    // goes unanswered rather than getting a cut RelatesTo, which the client could not match to its
    // probe.
    const std::string longId(259, 'u');
    struct Case {
        std::string text;
        bool answered;
    } cases[] = {
        {probe("<Types>dn:NetworkVideoTransmitter</Types>"), true},
        {probe("<d:Types xmlns:d=\"x\">tds:Device</d:Types>"), true},
        {probe("<Types>\n  Device  </Types>"), true},
        {probe("<Types>dp0:NetworkVideoDisplay dn:NetworkVideoTransmitter</Types>"), true},
        {probe(""), true},            // no Types: any device
        {probe("<d:Types/>"), true},  // empty Types likewise
        {probe("<Types>dp0:NetworkVideoDisplay</Types>"), false},
        {probe("<Types>dn:NetworkVideoTransmitterX</Types>"), false},
        {probe("<Types>dn:NetworkVideoTransmitter</Types>", ""), false},            // no MessageID
        {probe("<Types>dn:NetworkVideoTransmitter</Types>", longId), true},         // longest kept
        {probe("<Types>dn:NetworkVideoTransmitter</Types>", longId + "u"), false},  // too long to repeat
        {"<Envelope><Header><MessageID>1</MessageID></Header><Body><Resolve/></Body></Envelope>", false},
        {"not xml at all", false},
    };
    for (const auto& c : cases) {
        const std::string got = reply(c.text, 0, "");
        EXPECT_EQ(!got.empty(), c.answered) << c.text;
        // The probe with the 260-character id contains longId as well, so `answered` is needed to
        // leave it out here.
        if (c.answered && c.text.find(longId) != std::string::npos) {
            EXPECT_NE(got.find("<wsadis:RelatesTo>" + longId + "</wsadis:RelatesTo>"), std::string::npos);
        }
    }
    // A slot that does not exist is not announced.
    EXPECT_EQ(reply(probe(""), 3, ""), "");
}

TEST(DiscoveryBudget, LimitsRepliesPerSourceAndWindow)
{
    // Three replies per source in a window of 1000 time units. The times are passed in by the
    // caller, so the test needs no real waiting.
    DiscoveryReplyBudget budget(3, 1000);
    int a = 0, b = 0;
    for (int i = 0; i < 10; ++i) {
        // take() adds 1 when a reply is allowed and 0 when not. The two sources take turns, so a
        // count shared between them would leave both sums below the expected 3.
        a += budget.take(1, 100);
        b += budget.take(2, 100);
    }
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 3);
    // The window runs from the first take at 100. At 1099 only 999 units have passed and the
    // budget is still used up; at 1100 the full 1000 have passed and it starts afresh.
    EXPECT_FALSE(budget.take(1, 1099));
    EXPECT_TRUE(budget.take(1, 1100));  // a new window
    // Many other sources push the oldest out; the table never refuses a new source.
    for (uint32_t s = 10; s < 200; ++s) EXPECT_TRUE(budget.take(s, 1200));
}

}  // namespace
