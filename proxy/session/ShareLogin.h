#pragma once
// Share links log in with a share-token identifier as the user name and this fixed
// password; pages that hand out share links use the same one.
inline constexpr char SHARE_MARKER_PASSWORD[] = "*";
