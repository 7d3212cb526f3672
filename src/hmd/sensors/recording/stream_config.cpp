/*
 * Converts the stream configuration between its FlatBuffers table and the native StreamConfig
 * struct, in both directions. buildSensorDataControl0 goes one step further and wraps the built
 * table as the payload of a complete control record.
 */
#include "hmd/sensors/recording/stream_config.h"

namespace hmd::sensors::recording {

StreamConfig readStreamConfig(const schema::StreamConfig& t) {
    StreamConfig c;
    c.parameter = t.parameter();
    // Accessor n fills enables[n], the same order that buildStreamConfig writes.
    c.enables = {t.enable0(), t.enable1(), t.enable2(), t.enable3(), t.enable4(), t.enable5(),
                 t.enable6(), t.enable7(), t.enable8(), t.enable9(), t.enable10()};
    return c;
}

bool verifyStreamConfig(const schema::StreamConfig* table, flatbuffers::Verifier& verifier) {
    // The null check comes first because Verify is a member call on the table.
    return table && table->Verify(verifier);
}

flatbuffers::Offset<schema::StreamConfig> buildStreamConfig(flatbuffers::FlatBufferBuilder& builder,
                                                            const StreamConfig& c) {
    const auto& e = c.enables;
    schema::StreamConfigBuilder b(builder);
    b.add_parameter(c.parameter);
    // Switches are reduced to true or false, so a 2 reads back as 1; enables[3] to [5] keep their
    // value.
    b.add_enable0(e[0] != 0);
    b.add_enable1(e[1] != 0);
    b.add_enable2(e[2] != 0);
    b.add_enable3(e[3]);
    b.add_enable4(e[4]);
    b.add_enable5(e[5]);
    b.add_enable6(e[6] != 0);
    b.add_enable7(e[7] != 0);
    b.add_enable8(e[8] != 0);
    b.add_enable9(e[9] != 0);
    b.add_enable10(e[10] != 0);
    return b.Finish();
}

flatbuffers::DetachedBuffer buildSensorDataControl0(const StreamConfig& config) {
    flatbuffers::FlatBufferBuilder builder(1024, nullptr, false, 8);
    // Must be finished before the root builder starts, as tables cannot be nested while under
    // construction.
    const auto table = buildStreamConfig(builder, config);
    schema::SensorDataControlBuilder root(builder);
    root.add_payload(table.Union());
    root.add_payload_type(schema::SensorDataControlPayload::StreamConfig);
    builder.Finish(root.Finish());
    return builder.Release();
}

}  // namespace hmd::sensors::recording
