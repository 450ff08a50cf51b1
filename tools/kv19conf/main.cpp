// kv19conf: the KV19-GSM terminal configurator. One window; the program ends when it closes.
#include <QApplication>

#include "tools/kv19conf/main_form.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("kv19conf"));
    TForm1 form;
    form.show();
    return app.exec();
}
