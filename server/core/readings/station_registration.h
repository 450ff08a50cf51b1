#pragma once
// Start-up registration of every configured substation in the readings database.
#include <functional>
#include <optional>
#include <string>

// Asks the operator for a data source; the chosen connection text, or nothing when cancelled.
using DataSourcePrompt = std::function<std::optional<std::string>()>;

// When the configured connection fails, the error goes to the pane and the operator is asked for
// a data source, whose text is shown without its password; the registration itself always uses
// the configured text. An error there is shown and ends the registration.
void RegisterStationsAtStartUp(const DataSourcePrompt& prompt);
