#pragma once
// Applies a schema file of db/ statement by statement; the files hold no ';' inside a literal.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/odbc/odbc.h"

inline void ApplySchemaFile(OdbcConnection& db, const std::string& path) {
    std::ifstream in(path);
    if (!in) throw OdbcError("cannot read " + path);
    std::string statement, line;
    while (std::getline(in, line)) {
        if (line.rfind("--", 0) == 0) continue;
        statement += line + '\n';
        if (line.find(';') != std::string::npos) {
            db.Execute(statement);
            statement.clear();
        }
    }
}

// A SQLite database in `file` (the driver makes it) with the tables of db/; its connection text.
inline std::string CreateSqliteDatabase(const std::filesystem::path& file) {
    std::string text = "Driver=SQLite3;Database=" + file.string() + ";";
    OdbcConnection db;
    db.Open(text);
    ApplySchemaFile(db, VELMORA_DB_DIR "/schema-sqlite.sql");
    return text;
}
