#pragma once

#include <QAccessibleWidget>

/// What a screen reader is told about the close and minimise labels: they
/// are buttons, and pressing one through the reader does what a click does.
/// As plain labels they would be announced as static text.
class TitleBarLabelAccessible : public QAccessibleWidget
{
public:
    explicit TitleBarLabelAccessible(QWidget *label);

    // Registers the interface for label_exit and label_minimize; once per
    // process, however many windows are made.
    static void install();

    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
};
