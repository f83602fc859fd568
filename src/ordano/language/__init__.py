"""ordano.language"""
