#pragma once

#include <QObject>

class QQmlEngine;

#include "velmora/model/config.h"

namespace velmora::model {

// The model as the screens' QML objects reach it: installed on the QML engine, a
// screen's logic object finds it through its engine when it is created, so the
// pages need not hand it on.
class QmlModel : public QObject {
    Q_OBJECT
public:
    explicit QmlModel(Config& config, QObject* parent = nullptr) : QObject(parent), config_(config) {}
    Config& config() const { return config_; }

    // Makes this the model of every object that engine creates.
    void install(QQmlEngine& engine);

    // The model of the engine that created object; none outside such an engine.
    static Config* of(const QObject* object);

private:
    static constexpr const char* kEngineProperty = "velmoraModel";
    Config& config_;
};

}  // namespace velmora::model
