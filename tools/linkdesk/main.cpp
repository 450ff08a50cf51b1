/*
 * Starts the connection manager: one LinkWindow on the ConfigIniPath file, until the event loop
 * ends.
 */
#include <QApplication>

#include "tools/common/config_ini.h"
#include "tools/linkdesk/link_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    LinkWindow window(QString::fromStdString(ConfigIniPath()));
    window.show();
    return app.exec();
}
