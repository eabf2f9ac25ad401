// The SOAP reader: path search, skipping, names and attributes, and its limits on
// hostile input (deep nesting, missing brackets, text that ends early).
#include <gtest/gtest.h>

#include <string>

#include "parse/XmlReader.h"

namespace {

const char kEnvelope[] = "POST /onvif/device_service HTTP/1.1\nHost: x\n\n"
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">\n"
                         "  <s:Header><wsse:Security><wsse:UsernameToken><wsse:Username>admin</wsse:Username>"
                         "<wsse:Password Type=\"x#PasswordDigest\">abc=</wsse:Password></wsse:UsernameToken>"
                         "</wsse:Security></s:Header>\n"
                         "  <s:Body><trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>"
                         "<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
                         "<trt:ProfileToken>cam7</trt:ProfileToken></trt:GetStreamUri></s:Body>\n"
                         "</s:Envelope>\n";

std::string data(const char* text, const char* path, int size = 100)
{
    char out[200] = "junk";
    const int n = XML_GetElementData(text, path, out, size);
    return n < 0 ? "<missing>" : out;
}

TEST(XmlReader, PathsThroughHeaderTextDeclarationAndPrefixes)
{
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"Envelope.Header.Security.UsernameToken.Username", "admin"},
        {"Envelope.Header.Security.UsernameToken.Password", "abc="},
        {"Envelope.Body.GetStreamUri.StreamSetup.Transport.Protocol", "RTSP"},
        {"Envelope.Body.GetStreamUri.ProfileToken", "cam7"},
        {"Envelope.Body.GetStreamUri.Transport", "<missing>"},  // not a direct child
        {"Envelope.Body.GetProfiles", "<missing>"},
        {"Envelope.Bod", "<missing>"},  // names match whole, not by prefix
        {"Body", "<missing>"},          // paths start at the top level
    };
    for (const auto& c : cases) EXPECT_EQ(data(kEnvelope, c.path), c.want) << c.path;
}

TEST(XmlReader, SiblingsSelfClosedCommentsAndMissingHeader)
{
    struct Case {
        const char* text;
        const char* path;
        const char* want;
    } cases[] = {
        // A self-closed sibling, with or without attributes, is stepped over.
        {"<E><s:Header/><s:Body><A>1</A></s:Body></E>", "E.Body.A", "1"},
        {"<E><tt:Empty a=\"1\"/><B>2</B></E>", "E.B", "2"},
        {"<E><!-- <B>x</B> --><B>3</B></E>", "E.B", "3"},
        {"<E><Body><A>1</A></Body></E>", "E.Header.X", "<missing>"},
        {"<E><A><B>1</B></A><A><B>2</B><C>9</C></A></E>", "E.A.C", "<missing>"},  // first A only
        {"<E><X><Y><Z/></Y></X><B>4</B></E>", "E.B", "4"},
        {"<E><B/></E>", "E.B", "<missing>"},        // no content
        {"> <E><B>1</B></E>", "E.B", "<missing>"},  // inside a tag
        {"<E><B>1</B>", "E.C", "<missing>"},        // text ends before the parent does
        {"<E><B>1", "E.B", "<missing>"},            // no '<' after the text
        {"<E><B x=\"1\"", "E.B", "<missing>"},      // tag never closed
    };
    for (const auto& c : cases) EXPECT_EQ(data(c.text, c.path), c.want) << c.text;
}

TEST(XmlReader, DataIsCopiedOnlyWhenItFits)
{
    const char text[] = "<E><T>0123456789</T></E>";
    char out[11] = "junk";
    EXPECT_EQ(XML_GetElementData(text, "E.T", out, 11), 10);
    EXPECT_STREQ(out, "0123456789");
    EXPECT_EQ(XML_GetElementData(text, "E.T", out, 10), 10);
    EXPECT_STREQ(out, "");
}

TEST(XmlReader, ElementNames)
{
    struct Case {
        const char* text;
        int size;
        int want;
        const char* name;
    } cases[] = {
        {"  <tds:GetDeviceInformation/>", 80, 20, "GetDeviceInformation"},
        {"<a:b:c x=1>", 80, 3, "b:c"},
        {"<tt:PanTilt\nx=\"1\"/>", 80, 7, "PanTilt"},
        {"<Zoom>", 4, 4, ""},  // too long for the buffer: length, nothing copied
        {"<Zoom>", 5, 4, "Zoom"},
        {"<Zoom", 80, 0, ""},
        {"no tag", 80, 0, ""},
    };
    for (const auto& c : cases) {
        char out[80] = "junk";
        EXPECT_EQ(XML_GetElementName(c.text, out, c.size), c.want) << c.text;
        EXPECT_STREQ(out, c.name) << c.text;
    }
}

TEST(XmlReader, Attributes)
{
    struct Case {
        const char* text;
        const char* name;
        int size;
        int want;
        const char* value;
    } cases[] = {
        {"<tt:PanTilt x=\"0.5\" y=\"-1\"/>", "x", 20, 3, "0.5"},
        {"<tt:PanTilt x=\"0.5\" y=\"-1\"/>", "y", 20, 2, "-1"},
        {"<tt:PanTilt\tX=\"0.5\"\ny=\"-1\"/>", "x", 20, 3, "0.5"},  // any blank, any case
        {"<tt:Zoom x=\"1\"/>", "y", 20, 0, ""},
        {"<tt:Zoom xx=\"1\" x=\"2\"/>", "x", 20, 1, "2"},
        {"<tt:Zoom yx=\"1\"/>", "x", 20, 0, ""},
        {"<tt:Zoom x = \"1\"/>", "x", 20, 0, ""},
        {"<tt:Zoom x=0.25/>", "x", 20, 4, "0.25"},
        {"<tt:Zoom x='1' />", "x", 20, 3, "'1'"},
        {"<tt:Zoom x=\"12345\"/>", "x", 5, 0, ""},            // does not fit
        {"<tt:Zoom x=\"1/><Next y=\"2\"/>", "y", 20, 0, ""},  // stops at the tag's end
        {"<tt:Zoom a=\"1\"><B x=\"2\"/></tt:Zoom>", "x", 20, 0, ""},
        {"<tt:Zoom x=\"1", "x", 20, 0, ""},
    };
    for (const auto& c : cases) {
        char out[20] = "junk";
        EXPECT_EQ(XML_GetElementAttribute(c.text, c.name, out, c.size), c.want) << c.text << " " << c.name;
        EXPECT_STREQ(out, c.value) << c.text;
    }
}

TEST(XmlReader, SkipElement)
{
    struct Case {
        const char* text;
        int end;  // offset after the element, -1 for null
    } cases[] = {
        {"<a>x</a>rest", 8},
        {"<a/>rest", 4},
        {"<?xml version=\"1.0\"?><a/>", 21},
        {"<a><b><c/></b><d>t</d></a>!", 26},
        {"<a><!-- </a> --></a>", 20},
        {"</a>", -1},
        {"x<a>", -1},
        {"<a><b></b>", -1},
        {"<a", -1},
    };
    for (const auto& c : cases) {
        const char* r = XML_SkipElement(c.text);
        EXPECT_EQ(r ? static_cast<int>(r - c.text) : -1, c.end) << c.text;
    }
    EXPECT_EQ(XML_SkipElement(nullptr), nullptr);
}

TEST(XmlReader, DeepNestingEndsWithoutResult)
{
    // A million nested elements: no stack growth, no result, and bounded work.
    std::string text;
    const int levels = 1000000;
    text.reserve(levels * 7 + 20);
    for (int i = 0; i < levels; ++i) text += "<a>";
    text += "<b>1</b>";
    for (int i = 0; i < levels; ++i) text += "</a>";
    EXPECT_EQ(XML_SkipElement(text.c_str()), nullptr);
    EXPECT_EQ(XML_GetElementData(("<x>" + text + "<b>2</b></x>").c_str(), "x.b", nullptr, 0), -1);

    // Just inside the limit the element is still walked.
    std::string ok;
    for (int i = 0; i < XML_MAX_DEPTH; ++i) ok += "<a>";
    for (int i = 0; i < XML_MAX_DEPTH; ++i) ok += "</a>";
    EXPECT_EQ(XML_SkipElement(ok.c_str()), ok.c_str() + ok.size());
}

}  // namespace
