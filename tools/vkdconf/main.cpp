/*
 * Starts the VKD configurator: one VkdWindow on the ConfigIniPath file, until exit.
 */
#include <QApplication>

#include "tools/common/config_ini.h"
#include "tools/vkdconf/vkd_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    VkdWindow window(QString::fromStdString(ConfigIniPath()));
    window.show();
    return app.exec();
}
