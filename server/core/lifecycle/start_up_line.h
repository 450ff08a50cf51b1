#pragma once
// The one console line after start-up, for whoever started the server by hand: the terminal port,
// the folder it reads its files from and writes them to, the database and the traffic log.
#include <filesystem>
#include <string>

std::string StartUpLine(const std::filesystem::path& folder);
