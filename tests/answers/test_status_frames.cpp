/*
 * Checks how the answer handler turns incoming frames into texts. Receive feeds a frame with a
 * terminal number, a command and payload bytes. The tests then compare the stored RS485 text and
 * the lines taken from the screen log.
 */
#include "answer_fixture.h"

TEST_F(AnswerTest, Rs485ReportTexts) {
    struct Row {
        uint8_t baud, format;
        const char* text;
    } rows[] = {
        {47, 0x36, "Скорость: 9600, Четность: нечет, Данные: 8 бит, Стоп-бит: 1\n"},
        {23, 0x26, "Скорость: 19200, Четность: чет, Данные: 8 бит, Стоп-бит: 1\n"},
        {191, 0x08, "Скорость: 2400, Четность: нет, Данные: 5 бит, Стоп-бит: 2\n"},
        {100, 0x06, "Скорость: 100, Четность: нет, Данные: 8 бит, Стоп-бит: 1\n"},
        {47, 0x16, "Скорость: 9600, Четность: неизвестно, Данные: 8 бит, Стоп-бит: 1\n"},
    };
    // Before any report arrives, the stored text is a default with no trailing newline, while
    // every text in the table ends in "\n".
    EXPECT_EQ(Rs485Text(), "Скорость: 9600, Четность: нечет, Данные: 8 бит, Стоп-бит: 1");
    for (const auto& r : rows) {
        Receive(0, 300, Rs485Report, {r.baud, r.format});
        EXPECT_EQ(Rs485Text(), r.text);
        // Each row must yield exactly one screen line: the terminal and substation prefix, then
        // the report text, then "\r\n".
        EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"14:5:7 Терминал №300; Подстанция  ПС Заречная: "
                                                            "Настройки RS485: " +
                                                            std::string(r.text) + "\r\n"});
    }
    // An unknown terminal reports with its own number under the first substation.
    Receive(0, 9, Rs485Report, {47, 0x36});
    // rfind with position 0 matches only at the start, so only the prefix is checked and the rest
    // of the line is left open.
    EXPECT_EQ(TakeScreenLog()[0].rfind("14:5:7 Терминал №9; Подстанция  ПС Северная: Настройки RS485: ", 0), 0u);
}

TEST_F(AnswerTest, ClockCorrectionResults) {
    const char* texts[] = {
        "Коррекция времени прошла успешно! \r\n",
        "Состояние коррекции времени. \r\n",
        "Часы счетчика уже корректировались в течении текущих суток! \r\n",
        "Ошибка запроса! Запрошена коррекция времени более чем на (-)120 секунд \r\n",
        "Ошибка запроса! Коррекция времени с переходом в следующий или предыдущий час \r\n",
        "Внутренняя аппаратная ошибка счетчика: не отвечает память параметров и данных \r\n",
        "Внутренняя аппаратная ошибка счетчика: оштбка контрольной суммы указателя журнала времени коррекции "
        "времени и даты \r\n",
        "Внутренняя аппаратная ошибка счетчика: нет ответа памяти \r\n",
        "Внутренняя аппаратная ошибка счетчика: нет ответа таймера \r\n",
        "Внутренняя аппаратная ошибка счетчика: недопустимый формат времени \r\n",
    };
    // Each code from 0 to 9 selects texts[code], so the order of the array must follow the codes.
    for (uint8_t code = 0; code < 10; ++code) {
        Receive(1, 300, MeterClockResult, {3, 0xEE, code});
        EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"Терминал №300, Счетчик №3: " + std::string(texts[code])})
            << int(code);
    }
    Receive(1, 300, MeterClockResult, {3, 0, 10});
    Receive(1, 300, MeterClockResult, {3, 0});  // length 6: not this frame
    // Neither the code-10 frame nor the short frame may produce a screen line.
    EXPECT_TRUE(TakeScreenLog().empty());
}
