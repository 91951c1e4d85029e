// The program's title and maker lines, shown on the opening, waiting and menu screens.
#pragma once

constexpr const char* hostTitleText = "Corvella - V3.00";
constexpr const char* hostMakerText = "Written by Corvella Software, 1992";
