#pragma once
// A minimal, allocation-free reader for SOAP texts (ONVIF requests, WS-Discovery probes).
// Elements are addressed by dotted paths of local names ("Envelope.Body.GetProfiles");
// namespace prefixes are ignored and results are positions inside the caller's
// NUL-terminated text, which is never written to. No search reads past the terminating NUL.
//
// Deliberately simple: no entity decoding; comments, "<?...?>" and "<!...>" are stepped
// over as empty elements. Nesting deeper than XML_MAX_DEPTH ends a search with no result,
// so hostile input cannot make the reader work without bound.

constexpr int XML_MAX_DEPTH = 256;

// pos at the '<' of a start tag: the position just after the element's end, or null.
const char* XML_SkipElement(const char* pos);

// Content start (just after the start tag's '>') of the element at the dotted path,
// searched among the siblings from pos on; null when missing. A self-closed match has
// no content and yields null too.
const char* XML_GetElementDataStart(const char* pos, const char* path);

// Local name of the next tag; copied only when shorter than size. Returns its length.
int XML_GetElementName(const char* pos, char* out, int size);

// Value of the attribute name (case-insensitive) of the next tag; 0 when it is missing
// or does not fit (length >= size). Returns the length copied.
int XML_GetElementAttribute(const char* pos, const char* name, char* out, int size);

// Text from the content start of the path up to the next '<'; copied only when shorter
// than size. Returns its length, -1 when the element is missing.
int XML_GetElementData(const char* pos, const char* path, char* out, int size);
