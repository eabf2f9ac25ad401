#pragma once
// What a converter is given: the URL it reads the stream from (back through the proxy's
// own RTSP service) and the folder it writes into. Request text reaches a converter only
// percent-encoded or checked, so it can never add arguments, options or paths of its own.
#include <string>
#include <string_view>
#include <vector>

struct RTSPHeader;

// Every byte outside the unreserved set of RFC 3986 as %XX; blanks as "+" when plusForBlank.
std::string PercentEncode(std::string_view text, bool plusForBlank = false);

// "rtsp://USER:PASSWORD@ADDRESS:PORT/SERVER:SERVERPORT/SOURCE" with every request part
// encoded (a blank in the server or stream name as "+"), then "?query" when query is not
// empty (the caller's own text, not encoded).
std::string ConverterSourceUrl(const RTSPHeader& h, std::string_view address, std::string_view port,
                               std::string_view query = {});

// A server or stream name that may become part of a folder name: not empty, only
// [A-Za-z0-9 ._:-], no leading '.', no "..".
bool FolderPartAllowed(std::string_view part);

// "KIND/SERVERPORT+SOURCE" in lower case with blanks as "_" (kind "hls" or "jpeg"); empty
// when the server or stream name is refused.
std::string ConverterFolder(std::string_view kind, const RTSPHeader& h);

// A URL a client may hand to a converter itself: rtsp://, http:// or https:// and no
// control characters or blanks.
bool ConverterUrlAllowed(std::string_view url);

// The command of a command file: its first line split into arguments, then the one "%s"
// in them replaced by url. False (argv empty) when the file is missing or empty, or its
// line holds no "%s" or more than one.
bool CommandFromFile(const char* file, const std::string& url, std::vector<std::string>& argv);
