-- Readings database for SQLite (ODBC driver "SQLite3"). Applying it twice is harmless.
-- Names are unquoted so that the server's statements read the same on every database.
-- Day and half-hour stamps are text ("2011.3.5", "2011.3.5 0:30:00.000"): the server writes and
-- compares them as exactly that text, so they are kept as written.

-- Write-ahead log: a block commits without waiting for the disk twice; the mode stays with the file.
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS ElecStation (
    ID   INTEGER PRIMARY KEY AUTOINCREMENT,
    Name VARCHAR(255) NOT NULL
);
CREATE INDEX IF NOT EXISTS ElecStation_Name ON ElecStation (Name);

CREATE TABLE IF NOT EXISTS CounterType (
    ID   INTEGER PRIMARY KEY AUTOINCREMENT,
    Name VARCHAR(255) NOT NULL
);
CREATE INDEX IF NOT EXISTS CounterType_Name ON CounterType (Name);

CREATE TABLE IF NOT EXISTS Counter (
    ID              INTEGER PRIMARY KEY AUTOINCREMENT,
    NetAddress      VARCHAR(255) NOT NULL,
    PointAccounting VARCHAR(255),
    RatedCurrent    VARCHAR(255),
    RatedVoltage    VARCHAR(255),
    AccuracyClassR  DOUBLE PRECISION,
    AccuracyClassA  DOUBLE PRECISION,
    MadeDate        VARCHAR(255),
    SerialNumber    VARCHAR(255),
    OriginalID      INTEGER NOT NULL DEFAULT 0,
    TypeID          INTEGER NOT NULL REFERENCES CounterType (ID),
    ElecStationID   INTEGER NOT NULL REFERENCES ElecStation (ID)
);
-- A meter is looked up by its key within a substation (and, on update, its type).
CREATE INDEX IF NOT EXISTS Counter_NetAddress ON Counter (NetAddress, ElecStationID, TypeID);

CREATE TABLE IF NOT EXISTS Measurement (
    ID         INTEGER PRIMARY KEY AUTOINCREMENT,
    CounterID  INTEGER NOT NULL REFERENCES Counter (ID),
    Type       VARCHAR(32) NOT NULL,
    Date       VARCHAR(32) NOT NULL,
    OriginalID INTEGER NOT NULL DEFAULT 0
);
-- The existence test and every writer look for a meter's measurement of one type and day.
CREATE INDEX IF NOT EXISTS Measurement_Counter ON Measurement (CounterID, Type, Date);

CREATE TABLE IF NOT EXISTS Profile (
    ID            INTEGER PRIMARY KEY AUTOINCREMENT,
    MeasurementID INTEGER NOT NULL REFERENCES Measurement (ID),
    Date          VARCHAR(32) NOT NULL,
    Note          VARCHAR(255) NOT NULL DEFAULT '',
    ValueAp       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueAm       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueRp       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueRm       DOUBLE PRECISION NOT NULL DEFAULT 0
);
-- A half hour is found by its measurement and stamp.
CREATE INDEX IF NOT EXISTS Profile_Measurement ON Profile (MeasurementID, Date);

CREATE TABLE IF NOT EXISTS Energy (
    ID            INTEGER PRIMARY KEY AUTOINCREMENT,
    MeasurementID INTEGER NOT NULL REFERENCES Measurement (ID),
    Note          VARCHAR(255) NOT NULL DEFAULT '',
    ValueAp       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueAm       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueRp       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueRm       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueR1       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueR2       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueR3       DOUBLE PRECISION NOT NULL DEFAULT 0,
    ValueR4       DOUBLE PRECISION NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS Energy_Measurement ON Energy (MeasurementID);
