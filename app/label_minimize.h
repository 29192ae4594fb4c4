#pragma once

#include <QLabel>

class QMouseEvent;

/// Title-bar minimise label: any mouse press on it becomes Mouse_Pressed_Minimize().
class label_minimize : public QLabel
{
    Q_OBJECT

public:
    explicit label_minimize(QWidget *parent);
    ~label_minimize() override;

signals:
    void Mouse_Pressed_Minimize();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
