"""Token-classification models built on the spot, so that no test needs a model hub.

`build_token_classifier` writes a BERT fast tokenizer (from a small vocabulary file) and a
one-layer `BertForTokenClassification` to a folder, to be loaded by path like any model. Its
weights are set so that every listed word gets its chosen label whatever its context:

- every parameter is zero except the LayerNorm weights, which are 1;
- each vocabulary word has a one-hot embedding on the channel of its label (special tokens,
  unknown words and unlisted words on the channel of "O");
- the classifier is `scale` times the identity on those channels.

The attention and feed-forward blocks then add nothing, so each token's logits are the scaled,
normalised one-hot vector of its own label: the label wins with the score `expected_score`
gives, which depends only on `scale` and on the widths (0.7528 at scale 1 with five labels,
0.9998 at scale 4), so a test can tell that a score really comes from the model.

Words are lower-cased by the tokenizer, and a word outside the vocabulary becomes one
"[UNK]" token, so a text of n unlisted words and no punctuation is n + 2 tokens long.

`max_position_embeddings` (and the tokenizer's `model_max_length`) default to 64, small enough
that chunking runs on short texts. torch and transformers are imported only when a model is
built, so importing this module costs nothing.

The fixtures: `tiny_model` (a session-wide model for `TINY_WORDS`) and `build_tiny_model`
(a factory writing to a fresh temporary folder).
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Mapping
from pathlib import Path

import pytest

SPECIAL_TOKENS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
PUNCTUATION = [".", ",", ";", ":", "!", "?", "-", "'", '"', "(", ")", "/"]

# A default table for tests that only need some people, places and organizations. Two-word
# names use B-/I- so that the pipeline's "simple" aggregation makes one span of them.
TINY_WORDS = {
    "budi": "B-PER",
    "santoso": "I-PER",
    "siti": "B-PER",
    "alice": "B-PER",
    "jakarta": "B-LOC",
    "bandung": "B-LOC",
    "paris": "B-LOC",
    "telkom": "B-ORG",
    "pertamina": "B-ORG",
    "acme": "B-ORG",
}


def label_list(words_to_labels: Mapping[str, str], labels: Iterable[str] = ()) -> list[str]:
    """ "O" first, then the given labels, then the labels of the table in order of appearance."""
    ordered = ["O"]
    for label in [*labels, *words_to_labels.values()]:
        if label not in ordered:
            ordered.append(label)
    return ordered


def expected_score(num_labels: int, scale: float = 1.0, hidden_size: int | None = None) -> float:
    """The probability the model gives each token's own label.

    LayerNorm turns a one-hot vector of width h into sqrt(h - 1) on the hot channel and
    -1 / sqrt(h - 1) elsewhere; the classifier scales that, and softmax runs over the labels.
    """
    h = hidden_size or num_labels
    gap = scale * (math.sqrt(h - 1) + 1 / math.sqrt(h - 1))
    return 1.0 / (1.0 + (num_labels - 1) * math.exp(-gap))


def build_token_classifier(
    path: str | os.PathLike,
    words_to_labels: Mapping[str, str] = TINY_WORDS,
    *,
    scale: float = 1.0,
    other_words: Iterable[str] = (),
    labels: Iterable[str] = (),
    max_position_embeddings: int = 64,
    hidden_size: int | None = None,
) -> Path:
    """Writes the tokenizer and model to `path` and returns it.

    `words_to_labels` maps lower-case words to labels such as "B-PER"; `other_words` are more
    vocabulary words labelled "O" (each then counts as itself instead of "[UNK]"); `labels`
    adds labels that no word carries, to fix the label order or widen the model.
    `hidden_size` (default: the number of labels) may be larger than the label count.
    """
    import torch
    from transformers import BertConfig, BertForTokenClassification, BertTokenizerFast

    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    all_labels = label_list(words_to_labels, labels)
    channel = {label: i for i, label in enumerate(all_labels)}
    width = hidden_size or len(all_labels)
    if width < len(all_labels):
        raise ValueError("hidden_size must hold one channel per label")

    vocabulary = list(SPECIAL_TOKENS) + list(PUNCTUATION)
    for word in [*words_to_labels, *other_words]:
        if word != word.lower() or any(c.isspace() for c in word):
            raise ValueError(f"vocabulary words must be single lower-case words: {word!r}")
        if word not in vocabulary:
            vocabulary.append(word)
    vocab_file = path / "vocab.txt"
    vocab_file.write_text("\n".join(vocabulary) + "\n", encoding="utf-8")

    tokenizer = BertTokenizerFast(
        vocab_file=str(vocab_file), do_lower_case=True, model_max_length=max_position_embeddings
    )
    tokenizer.save_pretrained(path)

    config = BertConfig(
        vocab_size=len(vocabulary),
        hidden_size=width,
        num_hidden_layers=1,
        num_attention_heads=1,
        intermediate_size=4,
        max_position_embeddings=max_position_embeddings,
        type_vocab_size=2,
        hidden_dropout_prob=0.0,
        attention_probs_dropout_prob=0.0,
        num_labels=len(all_labels),
        id2label=dict(enumerate(all_labels)),
        label2id=channel,
    )
    model = BertForTokenClassification(config)
    with torch.no_grad():
        for name, parameter in model.named_parameters():
            parameter.zero_()
            if "LayerNorm.weight" in name:
                parameter.fill_(1.0)
        embeddings = model.bert.embeddings.word_embeddings.weight
        for index, token in enumerate(vocabulary):
            embeddings[index, channel[words_to_labels.get(token, "O")]] = 1.0
        classifier = model.classifier.weight  # (labels, hidden)
        for index in range(len(all_labels)):
            classifier[index, index] = scale
    model.eval()
    model.save_pretrained(path)
    return path


@pytest.fixture(scope="session")
def tiny_model(tmp_path_factory) -> str:
    """Path of a 64-position model that labels the words of `TINY_WORDS`."""
    return str(build_token_classifier(tmp_path_factory.mktemp("tiny-model")))


@pytest.fixture
def build_tiny_model(tmp_path_factory):
    """`build(words_to_labels=TINY_WORDS, **options)` -> path of a new model folder (text)."""

    def build(words_to_labels: Mapping[str, str] = TINY_WORDS, **options) -> str:
        folder = tmp_path_factory.mktemp("tiny-model")
        return str(build_token_classifier(folder, words_to_labels, **options))

    return build
