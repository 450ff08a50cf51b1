#pragma once
// The data-source prompt of start-up: the operator picks one of the ODBC data sources the driver
// manager knows.
#include <optional>
#include <string>

class QWidget;

// The chosen source's connection text ("DSN=name;"), or nothing when cancelled.
std::optional<std::string> PromptForDataSource(QWidget* parent);
