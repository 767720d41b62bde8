// The default configuration of the transformer recognizer: one mutable dictionary, read at
// call time by the recognizer, so that a caller's change to it affects later loads.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {
namespace {

py::list texts(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

}  // namespace

void recognizer_config(rt::Module& m) {
    m.doc("Default configuration of the transformer recognizer.");
    py::dict mapping;
    mapping["PER"] = "PERSON";
    mapping["LOC"] = "LOCATION";
    mapping["GPE"] = "LOCATION";
    mapping["ORG"] = "ORGANIZATION";

    py::dict c;
    c["PRESIDIO_SUPPORTED_ENTITIES"] =
        texts({"LOCATION", "PERSON", "ORGANIZATION", "AGE", "PHONE_NUMBER", "EMAIL", "DATE_TIME",
               "ZIP", "PROFESSION", "USERNAME", "ID"});
    c["DEFAULT_MODEL_PATH"] = "rantu/DoveZaze-ner-v1.3";
    c["LABELS_TO_IGNORE"] = texts({"CRD", "LAW", "O", "PRD", "ORD", "EVT"});
    c["DEFAULT_EXPLANATION"] = "Identified as {} by the rantu/DoveZaze-ner-v1.3 NER model";
    c["SUB_WORD_AGGREGATION"] = "simple";
    c["MODEL_TO_PRESIDIO_MAPPING"] = mapping;
    c["CHUNK_SIZE"] = 8192;
    c["ENABLE_CHUNK_BATCHING"] = true;
    c["CHUNK_BATCH_SIZE"] = 8;
    // Kept for callers that read it; the recognizer's ID factor is ID_SCORE_REDUCTION.
    c["ID_SCORE_MULTIPLIER"] = 0.4;
    c["ID_ENTITY_NAME"] = "ID";
    c["USE_OPTIMUM"] = true;
    c["OPTIMUM_BACKEND"] = "auto";
    c["OPTIMUM_DEVICE"] = "auto";
    c["ONNX_INTRA_OP_THREADS"] = 0;
    c["ONNX_INTER_OP_THREADS"] = 0;
    c["OPENVINO_PERFORMANCE_HINT"] = "THROUGHPUT";
    c["OPENVINO_NUM_STREAMS"] = "AUTO";
    c["OPENVINO_INFERENCE_NUM_THREADS"] = 0;
    m.set("RANTU_BERT_CONFIGURATION", c);
}

}  // namespace mivo::modules
