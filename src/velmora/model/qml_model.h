#pragma once

#include <QObject>

#include "velmora/model/config.h"

namespace velmora::model {

// The model as the screens' QML objects reach it: the engine's context property
// "model". A screen's logic object finds it through its own QML context when it
// is created, so the pages need not hand it on.
class QmlModel : public QObject {
    Q_OBJECT
public:
    explicit QmlModel(Config& config, QObject* parent = nullptr) : QObject(parent), config_(config) {}
    Config& config() const { return config_; }

    // The model of the engine that created object; none outside such an engine.
    static Config* of(const QObject* object);

private:
    Config& config_;
};

}  // namespace velmora::model
