"""A BERT token classifier of realistic size with random weights, for the model benchmarks:
speed does not depend on training, and nothing is downloaded."""

import os


def save_random_bert(folder, vocabulary, labels, o_bias):
    """Saves into `folder` a fast WordPiece tokenizer over `vocabulary` (special tokens first)
    and a 4-layer, 256-wide BERT for `labels`. Random weights would label most tokens as
    entities; `o_bias` on the classifier's "O" (label 0) gives the few percent of entity tokens
    of real text, so that post-processing gets a realistic load."""
    import torch
    from transformers import BertConfig, BertForTokenClassification, BertTokenizerFast

    vocab = os.path.join(folder, "vocab.txt")
    with open(vocab, "w", encoding="utf-8") as f:
        f.write("\n".join(vocabulary) + "\n")
    tokenizer = BertTokenizerFast(vocab_file=vocab, do_lower_case=True, model_max_length=512)
    tokenizer.save_pretrained(folder)
    config = BertConfig(
        vocab_size=len(vocabulary),
        hidden_size=256,
        num_hidden_layers=4,
        num_attention_heads=4,
        intermediate_size=1024,
        max_position_embeddings=512,
        num_labels=len(labels),
        id2label=dict(enumerate(labels)),
        label2id={label: i for i, label in enumerate(labels)},
    )
    torch.manual_seed(0)
    model = BertForTokenClassification(config).eval()
    with torch.no_grad():
        model.classifier.bias[0] = o_bias
    model.save_pretrained(folder)
