"""The tiny token-classification model labels exactly the words it was built for."""

import pytest
from tiny_models import TINY_WORDS, expected_score, label_list


@pytest.mark.parametrize("scale", [1.0, 4.0])
def test_tiny_models_label_chosen_words_with_the_computed_score(build_tiny_model, scale):
    from transformers import AutoTokenizer, pipeline

    path = build_tiny_model(scale=scale)
    tokenizer = AutoTokenizer.from_pretrained(path)
    assert tokenizer.model_max_length == 64
    ner = pipeline("ner", model=path, tokenizer=tokenizer, aggregation_strategy="simple")
    spans = ner("Budi Santoso pindah dari Bandung ke Acme, bukan xyz.")
    assert [(s["entity_group"], s["word"], s["start"], s["end"]) for s in spans] == [
        ("PER", "budi santoso", 0, 12),
        ("LOC", "bandung", 25, 32),
        ("ORG", "acme", 36, 40),
    ]
    score = expected_score(len(label_list(TINY_WORDS)), scale)
    assert [float(s["score"]) for s in spans] == pytest.approx([score] * 3, abs=1e-6)


def test_tiny_models_count_one_token_per_unknown_word(tiny_model):
    from transformers import AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(tiny_model)
    assert len(tokenizer.encode("alpha beta gamma budi", add_special_tokens=True)) == 6
