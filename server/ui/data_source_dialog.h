#pragma once
// The data-source prompt of start-up: the operator picks one of the ODBC data sources the driver
// manager knows, or, when it knows none, types a connection text.
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

// The chosen source's connection text ("DSN=name;") or the typed one, or nothing when cancelled.
std::optional<std::string> PromptForDataSource(QWidget* parent);
// The same over a given list of sources (name, driver).
std::optional<std::string> PromptForDataSource(QWidget* parent,
                                               const std::vector<std::pair<std::string, std::string>>& sources);
