import json


def test_text_analyzer_email_check_sends_nothing(run_python, nlp_configuration, tmp_path):
    # A machine without tldextract's cache and without a network: presidio's e-mail check would
    # try to fetch the public suffix list and log a traceback for every failed attempt.
    result = run_python(
        f"""
        import json, os, socket
        # tldextract's defaults, as a process outside the test suite has them.
        os.environ.pop("TLDEXTRACT_PUBLIC_SUFFIX_LIST_URLS", None)
        os.environ["TLDEXTRACT_CACHE"] = {str(tmp_path / "tldextract")!r}
        attempts = []

        def refuse(self, address, *args):
            attempts.append(repr(address))
            raise OSError("no network here")

        socket.socket.connect = refuse

        import tldextract.tldextract
        from presidio_analyzer.predefined_recognizers import EmailRecognizer
        from mivo_privacy.pii_detector import TextAnalyzer

        # The caller's own recognizer keeps presidio's check (it never runs on "en" or "id").
        callers = EmailRecognizer(supported_language="de")
        analyzer = TextAnalyzer([callers], nlp_configuration={nlp_configuration!r})
        text = "Mail jane.doe@example.co.id, not joe@mail.nosuchsuffixzz."
        found = {{
            language: [
                text[r.start : r.end]
                for r in analyzer.analyze(text, language=language)
                if r.entity_type == "EMAIL_ADDRESS"
            ]
            for language in ("en", "id")
        }}
        print(json.dumps({{
            "found": found,
            "attempts": attempts,
            "global_extractor_untouched": tldextract.tldextract.TLD_EXTRACTOR._extractor is None,
            "callers_check_untouched": "validate_result" not in vars(callers),
        }}))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    report = json.loads(result.stdout)
    assert report["attempts"] == []
    assert report["found"] == {"en": ["jane.doe@example.co.id"], "id": ["jane.doe@example.co.id"]}
    # tldextract stays as it was for every other use in the process.
    assert report["global_extractor_untouched"] and report["callers_check_untouched"]
    assert not (tmp_path / "tldextract").exists()
