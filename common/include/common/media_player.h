// The sibling media player: the store package the engine service starts and the executable it
// ends. The family name is the package name `VelantoMusicPlayerV3` with its publisher part
// ("VelantoCorp.") and the 13-character publisher hash of the publisher "CN=Velanto Corp".
#pragma once

#include <windows.h>

inline constexpr const WCHAR* kMediaPlayerFamilyName = u"VelantoCorp.VelantoMusicPlayerV3_93q8f1a2ktb8a";
inline constexpr const WCHAR* kMediaPlayerPublisher = u"CN=Velanto Corp";
inline constexpr const WCHAR* kMediaPlayerApplicationId = u"App";
inline constexpr const WCHAR* kMediaPlayerImageName = u"MarlowVelPlayer.exe";
